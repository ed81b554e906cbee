// SPDX-License-Identifier: MIT
#include "format/pack_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "format/bytes.hpp"
#include "format/chip_code.hpp"

namespace tolvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An Android package start with its version at offset 132.
Bytes package_start(std::uint32_t version) {
    // 136 bytes are just enough: the version takes the 4 bytes from offset 132 to 135.
    Bytes bytes(136, 0);
    put_u32le(bytes, 0, ANDROID_TAG);
    put_u32le(bytes, 132, version);
    return bytes;
}

// The value is 32 lowercase hexadecimal digits but no digest of anything. That suffices because
// pack_args_of receives no image data beyond the start of the OS image, so it can judge only the
// trailer's form.
const Bytes HEX_TRAILER(32, 'a');

// An image exactly as pack writes it: a 5000-byte loader and a 70000-byte OS image.
struct Sample {
    // The four fields are the inputs of pack_args_of. They start out consistent with each other,
    // and a test changes one to see which disagreement is reported.
    UpdateHead head;
    std::uint64_t file_size = 0;
    Bytes os_image_start;
    Bytes trailer = HEX_TRAILER;

    explicit Sample(bool non_android_os = false, std::int32_t chip = 0x60,
                    std::uint64_t os_image_size = 70000) {
        // The version has to equal the one in os_image_start below, since the two are compared.
        // Chip 0x60 is the number that comes back as the name QV86.
        head = make_update_head({.version = 0x01020304,
                                 .release_time = {2026, 12, 18, 9, 5, 59},
                                 .chip = chip,
                                 .loader_size = 5000,
                                 .os_image_size = os_image_size,
                                 .non_android_os = non_android_os});
        // With the default sizes this is 102 + 5000 + 70000 + 32 = 75134 bytes. A test that
        // changes a size in the head alone makes the head and the file disagree.
        file_size = HEAD_SIZE + 5000 + os_image_size + 32;
        os_image_start = package_start(0x01020304);
    }
    std::expected<PackArgs, PackArgsRefusal> args() const {
        return pack_args_of({head, file_size, os_image_start, trailer});
    }
};

// Applies a change to the decoded form of the reserved area and writes the encoded bytes back over
// its beginning. Bytes behind the encoded part stay as they were, so the case that spoils the rest
// of the area sets its byte directly.
void set_reserved(UpdateHead& head, const std::function<void(UpdateReserved&)>& change) {
    UpdateReserved reserved = decode_reserved(head);
    change(reserved);
    const auto bytes = encode_reserved(reserved);
    std::ranges::copy(bytes, head.reserved_area.begin());
}

TEST(PackArgs, ImagesAsPackWritesThemGiveTheirOptions) {
    const Sample android;
    const auto args = android.args();
    ASSERT_TRUE(args) << args.error().field << " " << args.error().reason;
    // Only options that differ from the defaults of pack appear: an Android image gets no word for
    // its OS type, while the next sample adds --non_android_os.
    EXPECT_EQ(pack_arg_words(*args), (std::vector<std::string>{"--chip", "QV86", "--release_time",
                                                               "2026-12-18T09:05:59"}));

    // The bytes of 0x39313841 from the highest down are the ASCII characters 9, 1, 8 and A, which
    // gives the name QV918A.
    const Sample other(true, 0x39313841);
    const auto non_android = other.args();
    ASSERT_TRUE(non_android) << non_android.error().field << " " << non_android.error().reason;
    EXPECT_EQ(pack_arg_words(*non_android),
              (std::vector<std::string>{"--chip", "QV918A", "--release_time", "2026-12-18T09:05:59",
                                        "--non_android_os"}));

    Sample flax(false, QVFLAX_DEVICE);
    flax.os_image_start.assign(512, 0);
    // A flax image scatters its version: offsets 4, 6, 9 and 8, in that order, hold the bytes from
    // highest to lowest. Here they give 0x01020304, the version already in the head. Swapping the
    // last two would make the versions differ.
    flax.os_image_start[4] = 0x01;
    flax.os_image_start[6] = 0x02;
    flax.os_image_start[9] = 0x03;
    flax.os_image_start[8] = 0x04;
    // The eight characters of the tag fill offsets 504 to 511, the end of the 512-byte sector.
    std::ranges::copy(std::string_view("QVflaxFW"), flax.os_image_start.begin() + 504);
    const auto flax_args = flax.args();
    ASSERT_TRUE(flax_args) << flax_args.error().field << " " << flax_args.error().reason;
    EXPECT_EQ(flax_args->chip, "QVFLAX");

    // Over 4 GiB the high half and its mark are what pack writes.
    Sample large(false, 0x60, 0x100000001ull);
    EXPECT_TRUE(large.args());
}

TEST(PackArgs, RefusesWhatPackWouldHaveWrittenOtherwise) {
    // Each row spoils one thing in an otherwise consistent sample and names the field and the
    // exact reason expected. Some sit right at a limit: taking 33 bytes from the file leaves
    // 75101, one less than the 5102 + 70000 the OS image needs. The value 0x38360000 spells 86,
    // yet is refused because QV86 is stored as 0x60.
    const struct {
        const char* name;
        std::function<void(Sample&)> change;
        const char* field;
        const char* reason;
    } cases[] = {
        {"tag", [](Sample& s) { s.head.tag = ANDROID_TAG; }, "tag", "is not QVFW"},
        {"head size", [](Sample& s) { s.head.head_size = 100; }, "head_size", "is 100, not 102"},
        {"reserved word", [](Sample& s) { s.head.reserved_word = 7; }, "reserved_word",
         "is 7, not 0"},
        {"month 13", [](Sample& s) { s.head.release_time.month = 13; }, "release_time",
         "is 2026-13-18T09:05:59, not a time --release_time takes"},
        {"29 February 2023", [](Sample& s) { s.head.release_time = {2023, 2, 29, 0, 0, 0}; },
         "release_time", "is 2023-02-29T00:00:00, not a time --release_time takes"},
        {"no chip", [](Sample& s) { s.head.chip = 0x12; }, "chip",
         "is 18 (0x00000012), which no chip name gives"},
        {"packed family name", [](Sample& s) { s.head.chip = 0x38360000; }, "chip",
         "is 943063040 (0x38360000), which no chip name gives"},
        {"unreachable family", [](Sample& s) { s.head.chip = QVBIRCH_DEVICE; }, "chip",
         "is 34 (0x00000022), the family QVBIRCH, whose name pack does not take"},
        {"space in the name", [](Sample& s) { s.head.chip = 0x39203841; }, "chip",
         "is 958412865 (0x39203841), the name 'QV9 8A', which the shell would split or expand"},
        {"glob in the name", [](Sample& s) { s.head.chip = 0x392A0000; }, "chip",
         "is 959053824 (0x392a0000), the name 'QV9*', which the shell would split or expand"},
        {"loader offset", [](Sample& s) { s.head.loader_offset = 104; }, "loader_offset",
         "is 104, not 102"},
        {"loader too large", [](Sample& s) { s.head.loader_size = 0xFFFFFFF0u; }, "loader_size",
         "is 4294967280, more than 4294967193, the most pack writes"},
        {"os image offset", [](Sample& s) { s.head.os_image_offset += 1; }, "os_image_offset",
         "is 5103, not 102 + loader_size = 5102"},
        {"os type",
         [](Sample& s) { set_reserved(s.head, [](UpdateReserved& r) { r.os_type = 2; }); },
         "os_type", "is 2, not 1 (Android) or 0 (--non_android_os)"},
        {"Android with a size in MiB",
         [](Sample& s) { set_reserved(s.head, [](UpdateReserved& r) { r.os_size_mib = 2; }); },
         "os_size_mib", "is 2, not 0"},
        {"non-Android without one",
         [](Sample& s) {
             // The sample is rebuilt as a non-Android one first, because the size in MiB that is
             // expected depends on the OS type: 0 for Android, 2 for 70000 bytes of another OS.
             s = Sample(true);
             set_reserved(s.head, [](UpdateReserved& r) { r.os_size_mib = 0; });
         },
         "os_size_mib", "is 0, not 2"},
        {"reserved short",
         [](Sample& s) { set_reserved(s.head, [](UpdateReserved& r) { r.reserved_short = 1; }); },
         "reserved_short", "is 1, not 0"},
        {"reserved bytes",
         [](Sample& s) {
             set_reserved(s.head, [](UpdateReserved& r) { r.reserved_bytes[5] = 1; });
         },
         "reserved_bytes", "are not all zero"},
        {"a mark on a small image",
         [](Sample& s) {
             // The mark belongs to images over 4 GiB. On 70000 bytes it is refused although the
             // high half is still 0.
             set_reserved(s.head, [](UpdateReserved& r) { r.high_mark = HIGH_MARK; });
         },
         "high_mark", "is 48 49, not 00 00"},
        {"a high half without the mark",
         [](Sample& s) {
             set_reserved(s.head, [](UpdateReserved& r) { r.os_image_size_high = 1; });
         },
         "os_image_size_high", "is 1, not 0"},
        {"the rest of the area", [](Sample& s) { s.head.reserved_area[60] = 1; }, "reserved_area",
         "holds bytes past its first 20 that are not zero"},
        {"file too short", [](Sample& s) { s.file_size -= 33; }, "os_image_size",
         "is 70000, more than the file holds behind os_image_offset"},
        {"a 160-byte trailer", [](Sample& s) { s.file_size += 128; }, "trailer",
         "is 160 bytes, not 32"},
        {"a trailer of other bytes", [](Sample& s) { s.trailer[31] = 'A'; }, "trailer",
         "is not 32 lowercase hexadecimal digits"},
        {"version", [](Sample& s) { s.head.version = 5; }, "version",
         "is 0x00000005, but the OS image gives 0x01020304"},
        {"no version", [](Sample& s) { s.os_image_start[0] = 'X'; }, "version",
         "is 0x01020304, but the OS image holds none for QV86"},
    };
    for (const auto& c : cases) {
        // A new sample for each row keeps one change from leaking into the next.
        Sample sample;
        c.change(sample);
        const auto args = sample.args();
        // error() may be read only when there is no value, so an unexpected success has to stop
        // the test here.
        ASSERT_FALSE(args) << c.name;
        EXPECT_EQ(args.error().field, c.field) << c.name;
        EXPECT_EQ(args.error().reason, c.reason) << c.name;
    }
}

}  // namespace
}  // namespace tolvane
