// SPDX-License-Identifier: MIT
#include "format/update_head.hpp"

#include <algorithm>
#include <limits>

#include "format/bytes.hpp"

namespace tolvane {

// Fields are written one at a time because the layout has no padding: version starts at byte 6,
// where a struct in memory would usually align it to 8.
std::array<std::uint8_t, HEAD_SIZE> encode_head(const UpdateHead& head) {
    std::array<std::uint8_t, HEAD_SIZE> bytes{};
    put_u32le(bytes, head_offset::TAG, head.tag);
    put_u16le(bytes, head_offset::HEAD_SIZE, head.head_size);
    put_u32le(bytes, head_offset::VERSION, head.version);
    put_u32le(bytes, head_offset::RESERVED_WORD, head.reserved_word);
    // The time takes bytes 14 to 20, and the chip follows directly at 21.
    const std::size_t t = head_offset::RELEASE_TIME;
    put_u16le(bytes, t, head.release_time.year);
    bytes[t + 2] = head.release_time.month;
    bytes[t + 3] = head.release_time.day;
    bytes[t + 4] = head.release_time.hour;
    bytes[t + 5] = head.release_time.minute;
    bytes[t + 6] = head.release_time.second;
    put_u32le(bytes, head_offset::CHIP, static_cast<std::uint32_t>(head.chip));
    put_u32le(bytes, head_offset::LOADER_OFFSET, head.loader_offset);
    put_u32le(bytes, head_offset::LOADER_SIZE, head.loader_size);
    put_u32le(bytes, head_offset::OS_IMAGE_OFFSET, head.os_image_offset);
    put_u32le(bytes, head_offset::OS_IMAGE_SIZE_LOW, head.os_image_size_low);
    std::ranges::copy(head.reserved_area, bytes.begin() + head_offset::RESERVED_AREA);
    return bytes;
}

UpdateHead decode_head(std::span<const std::uint8_t, HEAD_SIZE> bytes) {
    UpdateHead head;
    head.tag = get_u32le(bytes, head_offset::TAG);
    head.head_size = get_u16le(bytes, head_offset::HEAD_SIZE);
    head.version = get_u32le(bytes, head_offset::VERSION);
    head.reserved_word = get_u32le(bytes, head_offset::RESERVED_WORD);
    const std::size_t t = head_offset::RELEASE_TIME;
    head.release_time = {get_u16le(bytes, t), bytes[t + 2], bytes[t + 3],
                         bytes[t + 4],        bytes[t + 5], bytes[t + 6]};
    // The cast mirrors the one in encode_head, so codes with the top bit set survive a round trip
    // as negative numbers.
    head.chip = static_cast<std::int32_t>(get_u32le(bytes, head_offset::CHIP));
    head.loader_offset = get_u32le(bytes, head_offset::LOADER_OFFSET);
    head.loader_size = get_u32le(bytes, head_offset::LOADER_SIZE);
    head.os_image_offset = get_u32le(bytes, head_offset::OS_IMAGE_OFFSET);
    head.os_image_size_low = get_u32le(bytes, head_offset::OS_IMAGE_SIZE_LOW);
    std::copy_n(bytes.begin() + head_offset::RESERVED_AREA, RESERVED_AREA_SIZE,
                head.reserved_area.begin());
    return head;
}

// The six fields cover all 20 bytes without a gap, so a record that is decoded and encoded again
// gives the same bytes.
std::array<std::uint8_t, RESERVED_RECORD_SIZE> encode_reserved(const UpdateReserved& reserved) {
    std::array<std::uint8_t, RESERVED_RECORD_SIZE> bytes{};
    put_u16le(bytes, reserved_offset::OS_SIZE_MIB, reserved.os_size_mib);
    put_u16le(bytes, reserved_offset::RESERVED_SHORT, reserved.reserved_short);
    put_u32le(bytes, reserved_offset::OS_TYPE, static_cast<std::uint32_t>(reserved.os_type));
    std::ranges::copy(reserved.reserved_bytes, bytes.begin() + reserved_offset::RESERVED_BYTES);
    std::ranges::copy(reserved.high_mark, bytes.begin() + reserved_offset::HIGH_MARK);
    put_u32le(bytes, reserved_offset::OS_IMAGE_SIZE_HIGH, reserved.os_image_size_high);
    return bytes;
}

// Looks only at the first 20 of the 61 reserved bytes. Whatever lies behind them is not in the
// result, so a caller that cares must compare reserved_area itself.
UpdateReserved decode_reserved(const UpdateHead& head) {
    const std::span<const std::uint8_t> bytes(head.reserved_area);
    UpdateReserved reserved;
    reserved.os_size_mib = get_u16le(bytes, reserved_offset::OS_SIZE_MIB);
    reserved.reserved_short = get_u16le(bytes, reserved_offset::RESERVED_SHORT);
    reserved.os_type = static_cast<std::int32_t>(get_u32le(bytes, reserved_offset::OS_TYPE));
    std::copy_n(bytes.begin() + reserved_offset::RESERVED_BYTES, reserved.reserved_bytes.size(),
                reserved.reserved_bytes.begin());
    std::copy_n(bytes.begin() + reserved_offset::HIGH_MARK, reserved.high_mark.size(),
                reserved.high_mark.begin());
    reserved.os_image_size_high = get_u32le(bytes, reserved_offset::OS_IMAGE_SIZE_HIGH);
    return reserved;
}

void place_reserved(UpdateHead& head, const UpdateReserved& reserved) {
    // Clearing must come before the copy, or it would wipe the record just placed.
    head.reserved_area.fill(0);
    std::ranges::copy(encode_reserved(reserved), head.reserved_area.begin());
}

std::uint64_t size_in_file(const UpdateHead& head, const UpdateReserved& reserved) {
    // With the mark, high half 2 and low half 0x10 give 0x200000010; without it the same fields
    // give 0x10.
    if (reserved.high_mark == HIGH_MARK) {
        return (static_cast<std::uint64_t>(reserved.os_image_size_high) << 32) |
               head.os_image_size_low;
    }
    return head.os_image_size_low;
}

std::optional<std::int64_t> size_diff(std::uint64_t file_size, const UpdateHead& head,
                                      const UpdateReserved& reserved) {
    // size_in_file < 2^64 and the offset < 2^32, so their sum can exceed 64 bits only by a
    // carry; either way no trailer length of interest is lost by refusing it.
    const std::uint64_t os_size = size_in_file(head, reserved);
    // Compares against the room left below the maximum, because adding first could wrap and hide
    // the overflow.
    if (os_size > std::numeric_limits<std::uint64_t>::max() - head.os_image_offset) {
        return std::nullopt;
    }
    const std::uint64_t end_of_os = os_size + head.os_image_offset;
    constexpr auto max_signed =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The smaller value is always taken from the larger, so the unsigned subtraction cannot wrap.
    // With offset 1102 and OS size 5000, a file of 6134 bytes gives 32 and one of 6000 gives -102.
    if (file_size >= end_of_os) {
        const std::uint64_t diff = file_size - end_of_os;
        if (diff > max_signed) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(diff);
    }
    const std::uint64_t shortfall = end_of_os - file_size;
    if (shortfall > max_signed) {
        return std::nullopt;
    }
    // The shortfall is at most 2^63 - 1 here, so neither the cast nor the negation overflows.
    return -static_cast<std::int64_t>(shortfall);
}

bool is_valid_trailer_length(std::int64_t length) {
    return length == 32 || length == 160 || length == 288;
}

bool loader_size_fits(std::uint64_t loader_size) {
    // 4294967193 is the last size that fits, and puts the OS image at 4294967295.
    return loader_size <= std::numeric_limits<std::uint32_t>::max() - HEAD_SIZE;
}

UpdateHead make_update_head(const HeadValues& values) {
    UpdateHead head;
    head.tag = UPDATE_TAG;
    head.head_size = HEAD_SIZE;
    head.version = values.version;
    head.reserved_word = 0;
    head.release_time = values.release_time;
    head.chip = values.chip;
    head.loader_offset = HEAD_SIZE;
    head.loader_size = static_cast<std::uint32_t>(values.loader_size);
    // One byte over the limit of loader_size_fits would make the sum 2^32, which this cast would
    // cut to 0.
    head.os_image_offset = static_cast<std::uint32_t>(HEAD_SIZE + values.loader_size);
    head.os_image_size_low = static_cast<std::uint32_t>(values.os_image_size & 0xFFFFFFFFu);

    UpdateReserved reserved;
    // A size of 0xFFFFFFFF still goes without the mark. 0x100000000 gets it, with high half 1 and
    // low half 0.
    if (values.os_image_size > 0xFFFFFFFFu) {
        reserved.high_mark = HIGH_MARK;
        reserved.os_image_size_high = static_cast<std::uint32_t>(values.os_image_size >> 32);
    }
    // os_type stays 0 in this branch, and os_size_mib stays 0 in the other. A 5 MiB image gets 5 +
    // 2 = 7, and the largest low half gives 4095 + 2 = 4097.
    if (values.non_android_os) {
        // From the low half only, so it always fits its 16 bits.
        reserved.os_size_mib =
            static_cast<std::uint16_t>(head.os_image_size_low / (1024 * 1024) + 2);
    } else {
        reserved.os_type = ANDROID_OS;
    }
    // This has to come last: the head receives a copy of the record's bytes, so later changes to
    // reserved would not reach it.
    place_reserved(head, reserved);
    return head;
}

}  // namespace tolvane
