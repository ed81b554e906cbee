// SPDX-License-Identifier: MIT
// The update image: a 102-byte head, the loader, the OS image and a trailer. The head and the
// 20-byte record at the start of its reserved area are encoded field by field, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tolvane/release_time.hpp"

namespace tolvane {

inline constexpr std::size_t HEAD_SIZE = 102;
inline constexpr std::size_t RESERVED_AREA_SIZE = 61;
inline constexpr std::size_t RESERVED_RECORD_SIZE = 20;

// Tags are compared as little-endian words, so the first letter is the lowest byte.
inline constexpr std::uint32_t tag_word(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t UPDATE_TAG = tag_word('Q', 'V', 'F', 'W');
inline constexpr std::uint32_t ANDROID_TAG = tag_word('Q', 'V', 'A', 'F');
inline constexpr std::int32_t ANDROID_OS = 1;
inline constexpr std::array<std::uint8_t, 2> HIGH_MARK = {'H', 'I'};

// Trailer as written: 32 lowercase hex digits of the MD5 of everything before it.
inline constexpr std::size_t TRAILER_SIZE = 32;

namespace head_offset {
inline constexpr std::size_t TAG = 0;
inline constexpr std::size_t HEAD_SIZE = 4;
inline constexpr std::size_t VERSION = 6;
inline constexpr std::size_t RESERVED_WORD = 10;
inline constexpr std::size_t RELEASE_TIME = 14;
inline constexpr std::size_t CHIP = 21;
inline constexpr std::size_t LOADER_OFFSET = 25;
inline constexpr std::size_t LOADER_SIZE = 29;
inline constexpr std::size_t OS_IMAGE_OFFSET = 33;
inline constexpr std::size_t OS_IMAGE_SIZE_LOW = 37;
inline constexpr std::size_t RESERVED_AREA = 41;
static_assert(RESERVED_AREA + RESERVED_AREA_SIZE == tolvane::HEAD_SIZE);
}  // namespace head_offset

namespace reserved_offset {
inline constexpr std::size_t OS_SIZE_MIB = 0;
inline constexpr std::size_t RESERVED_SHORT = 2;
inline constexpr std::size_t OS_TYPE = 4;
inline constexpr std::size_t RESERVED_BYTES = 8;
inline constexpr std::size_t HIGH_MARK = 14;
inline constexpr std::size_t OS_IMAGE_SIZE_HIGH = 16;
static_assert(OS_IMAGE_SIZE_HIGH + 4 == RESERVED_RECORD_SIZE);
}  // namespace reserved_offset

// ReleaseTime takes seven bytes: the full year as uint16, then month, day, hour, minute, second.
inline constexpr std::size_t RELEASE_TIME_SIZE = 7;
static_assert(head_offset::RELEASE_TIME + RELEASE_TIME_SIZE == head_offset::CHIP);

struct UpdateHead {
    std::uint32_t tag = 0;
    std::uint16_t head_size = 0;
    std::uint32_t version = 0;
    std::uint32_t reserved_word = 0;
    ReleaseTime release_time;
    std::int32_t chip = 0;
    std::uint32_t loader_offset = 0;
    std::uint32_t loader_size = 0;
    std::uint32_t os_image_offset = 0;
    std::uint32_t os_image_size_low = 0;
    std::array<std::uint8_t, RESERVED_AREA_SIZE> reserved_area{};
    friend bool operator==(const UpdateHead&, const UpdateHead&) = default;
};

struct UpdateReserved {
    std::uint16_t os_size_mib = 0;
    std::uint16_t reserved_short = 0;
    std::int32_t os_type = 0;
    std::array<std::uint8_t, 6> reserved_bytes{};
    std::array<std::uint8_t, 2> high_mark{};
    std::uint32_t os_image_size_high = 0;
    friend bool operator==(const UpdateReserved&, const UpdateReserved&) = default;
};

std::array<std::uint8_t, HEAD_SIZE> encode_head(const UpdateHead& head);
UpdateHead decode_head(std::span<const std::uint8_t, HEAD_SIZE> bytes);

std::array<std::uint8_t, RESERVED_RECORD_SIZE> encode_reserved(const UpdateReserved& reserved);
UpdateReserved decode_reserved(const UpdateHead& head);

// Puts the record at the start of the head's reserved area; the other 41 bytes become zero.
void place_reserved(UpdateHead& head, const UpdateReserved& reserved);

// The full OS image size: the high half counts only when the mark is exactly H then I.
std::uint64_t size_in_file(const UpdateHead& head, const UpdateReserved& reserved);

// Trailer length: file size - size_in_file - os_image_offset, signed. Empty when the
// difference does not fit in 64 signed bits (such a head cannot describe this file).
std::optional<std::int64_t> size_diff(std::uint64_t file_size, const UpdateHead& head,
                                      const UpdateReserved& reserved);

bool is_valid_trailer_length(std::int64_t length);

// What pack knows when it builds a head.
struct HeadValues {
    std::uint32_t version = 0;
    ReleaseTime release_time;
    std::int32_t chip = 0;
    std::uint32_t loader_size = 0;
    std::uint64_t os_image_size = 0;
    bool non_android_os = false;
};

// A loader fits when its size and the OS image offset (102 + size) both fit in 32 bits.
bool loader_size_fits(std::uint64_t loader_size);

// Builds the head pack writes, starting from all-zero records. The loader must fit.
UpdateHead make_update_head(const HeadValues& values);

}  // namespace tolvane
