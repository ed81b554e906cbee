// SPDX-License-Identifier: MIT
#include "format/update_head.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "format/bytes.hpp"

namespace tolvane {
namespace {

HeadValues with_os_image(std::uint64_t size, bool non_android_os = false) {
    HeadValues values;
    values.os_image_size = size;
    values.non_android_os = non_android_os;
    return values;
}

UpdateHead sample_head() {
    return make_update_head({.version = 0x01020304,
                             .release_time = {2026, 12, 18, 9, 5, 59},
                             .chip = 0x60,
                             .loader_size = 100,
                             .os_image_size = 300,
                             .non_android_os = false});
}

TEST(UpdateHead, EncodesEveryFieldAtItsOffset) {
    const auto bytes = encode_head(sample_head());
    ASSERT_EQ(bytes.size(), 102u);
    const std::uint8_t expected_start[] = {
        'Q',  'V',  'F',  'W',             // tag
        102,  0,                           // head_size
        0x04, 0x03, 0x02, 0x01,            // version
        0,    0,    0,    0,               // reserved_word
        0xEA, 0x07, 12,   18,   9, 5, 59,  // release_time: 2026-12-18 09:05:59
        0x60, 0,    0,    0,               // chip
        102,  0,    0,    0,               // loader_offset
        100,  0,    0,    0,               // loader_size
        202,  0,    0,    0,               // os_image_offset
        0x2C, 0x01, 0,    0,               // os_image_size_low = 300
        0,    0,                           // os_size_mib
        0,    0,                           // reserved_short
        1,    0,    0,    0,               // os_type = ANDROID_OS
    };
    for (std::size_t i = 0; i < sizeof expected_start; ++i) {
        EXPECT_EQ(bytes[i], expected_start[i]) << "offset " << i;
    }
    for (std::size_t i = sizeof expected_start; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], 0) << "offset " << i;
    }
}

TEST(UpdateHead, DecodeReversesEncodeForEveryField) {
    UpdateHead head;
    head.tag = 0xA1B2C3D4;
    head.head_size = 0xBEEF;
    head.version = 0xFFFFFFFF;
    head.reserved_word = 0x12345678;
    head.release_time = {65535, 255, 254, 253, 252, 251};
    head.chip = -2;
    head.loader_offset = 0x11111111;
    head.loader_size = 0x22222222;
    head.os_image_offset = 0x33333333;
    head.os_image_size_low = 0x44444444;
    for (std::size_t i = 0; i < head.reserved_area.size(); ++i) {
        head.reserved_area[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    EXPECT_EQ(decode_head(encode_head(head)), head);

    UpdateReserved reserved{.os_size_mib = 0x1234,
                            .reserved_short = 0x5678,
                            .os_type = -7,
                            .reserved_bytes = {1, 2, 3, 4, 5, 6},
                            .high_mark = {'H', 'I'},
                            .os_image_size_high = 0x9ABCDEF0};
    place_reserved(head, reserved);
    EXPECT_EQ(decode_reserved(decode_head(encode_head(head))), reserved);
    for (std::size_t i = RESERVED_RECORD_SIZE; i < RESERVED_AREA_SIZE; ++i) {
        EXPECT_EQ(head.reserved_area[i], 0) << "area byte " << i;
    }
}

struct SizeCase {
    const char* name;  // the test name's suffix: letters, digits and underscores
    std::uint64_t os_image_size;
    std::uint32_t low;
    bool marked;
    std::uint32_t high;
};

// Without this, a failure would print the case's bytes, padding included.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class OsImageSize : public testing::TestWithParam<SizeCase> {};

TEST_P(OsImageSize, SplitsOnWritingAndRejoinsOnReading) {
    const SizeCase c = GetParam();
    const UpdateHead head =
        decode_head(encode_head(make_update_head(with_os_image(c.os_image_size))));
    const UpdateReserved reserved = decode_reserved(head);
    EXPECT_EQ(head.os_image_size_low, c.low);
    EXPECT_EQ(reserved.high_mark == HIGH_MARK, c.marked);
    EXPECT_EQ(reserved.high_mark == (std::array<std::uint8_t, 2>{}), !c.marked);
    EXPECT_EQ(reserved.os_image_size_high, c.high);
    EXPECT_EQ(size_in_file(head, reserved), c.os_image_size);
}

INSTANTIATE_TEST_SUITE_P(
    AroundFourGiB, OsImageSize,
    testing::Values(SizeCase{"empty", 0, 0, false, 0}, SizeCase{"small", 300, 300, false, 0},
                    SizeCase{"largest_low_half", 0xFFFFFFFF, 0xFFFFFFFF, false, 0},
                    SizeCase{"four_GiB", 0x100000000, 0, true, 1},
                    SizeCase{"four_GiB_and_one", 0x100000001, 1, true, 1},
                    SizeCase{"twenty_GiB_and_seven", 0x5'0000'0007, 7, true, 5}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(UpdateHead, HighHalfCountsOnlyBehindAnExactMark) {
    UpdateHead head;
    head.os_image_size_low = 10;
    const std::array<std::array<std::uint8_t, 2>, 4> marks = {
        {{'I', 'H'}, {'h', 'i'}, {'H', 0}, {0, 0}}};
    for (const auto& mark : marks) {
        const UpdateReserved reserved{.high_mark = mark, .os_image_size_high = 3};
        EXPECT_EQ(size_in_file(head, reserved), 10u);
    }
    EXPECT_EQ(size_in_file(head, {.high_mark = HIGH_MARK, .os_image_size_high = 3}),
              0x3'0000'000Au);
}

TEST(UpdateHead, OsSizeInMebibytesWithNonAndroidOs) {
    const struct {
        std::uint64_t size;
        std::uint16_t mib;
    } cases[] = {{0, 2},
                 {1024 * 1024 - 1, 2},
                 {1024 * 1024, 3},
                 {0xFFFFFFFF, 4097},
                 {0x100000000 + 5 * 1024 * 1024, 7}};
    for (const auto& c : cases) {
        const UpdateHead head = make_update_head(with_os_image(c.size, true));
        const UpdateReserved reserved = decode_reserved(head);
        EXPECT_EQ(reserved.os_size_mib, c.mib) << c.size;
        EXPECT_EQ(reserved.os_type, 0) << c.size;
    }
    const UpdateReserved android = decode_reserved(make_update_head(with_os_image(1024 * 1024)));
    EXPECT_EQ(android.os_size_mib, 0);
    EXPECT_EQ(android.os_type, ANDROID_OS);
}

TEST(UpdateHead, TrailerLength) {
    UpdateHead head = sample_head();  // OS image ends at 502
    const UpdateReserved reserved = decode_reserved(head);
    EXPECT_EQ(size_diff(534, head, reserved), 32);
    EXPECT_EQ(size_diff(535, head, reserved), 33);
    EXPECT_EQ(size_diff(500, head, reserved), -2);
    for (std::int64_t length : {32, 160, 288}) {
        EXPECT_TRUE(is_valid_trailer_length(length));
    }
    for (std::int64_t length : {0, 31, 33, 161, 287, 289, -32}) {
        EXPECT_FALSE(is_valid_trailer_length(length));
    }
    // A head that claims nearly 2^64 bytes cannot wrap around into a valid length.
    head.os_image_offset = 0xFFFFFFFF;
    head.os_image_size_low = 0xFFFFFFFF;
    const UpdateReserved huge{.high_mark = HIGH_MARK, .os_image_size_high = 0xFFFFFFFF};
    EXPECT_EQ(size_diff(32, head, huge), std::nullopt);
}

TEST(UpdateHead, LoaderMustLeaveRoomForTheOsImageOffset) {
    EXPECT_TRUE(loader_size_fits(0));
    EXPECT_TRUE(loader_size_fits(0xFFFFFFFFull - 102));
    EXPECT_FALSE(loader_size_fits(0xFFFFFFFFull - 101));
    EXPECT_FALSE(loader_size_fits(0x100000000ull));
}

}  // namespace
}  // namespace tolvane
