// SPDX-License-Identifier: MIT
#include "format/version_probe.hpp"

#include <algorithm>
#include <string_view>

#include "format/bytes.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

constexpr std::string_view FLAX_SECTOR_TAG = "QVflaxFW";
constexpr std::size_t FLAX_SECTOR_TAG_OFFSET = SECTOR_SIZE - FLAX_SECTOR_TAG.size();

std::optional<std::uint32_t> first_sector_version(std::span<const std::uint8_t> sector) {
    if (!has_flax_sector_tag(sector)) {
        return std::nullopt;
    }
    // Bytes 5 and 7 take no part, and byte 9 stands above byte 8.
    return (static_cast<std::uint32_t>(sector[4]) << 24) |
           (static_cast<std::uint32_t>(sector[6]) << 16) |
           (static_cast<std::uint32_t>(sector[9]) << 8) | sector[8];
}

std::optional<std::uint32_t> package_version(std::span<const std::uint8_t> header) {
    if (!has_package_tag(header)) {
        return std::nullopt;
    }
    // The last four bytes read: offset 132 of a full probe, the tail of a shorter image.
    const std::size_t read = std::min(header.size(), PACKAGE_PROBE_SIZE);
    return get_u32le(header, read - 4);
}

}  // namespace

bool has_package_tag(std::span<const std::uint8_t> header) {
    return header.size() >= 4 && get_u32le(header, 0) == ANDROID_TAG;
}

bool has_flax_sector_tag(std::span<const std::uint8_t> header) {
    return header.size() >= SECTOR_SIZE &&
           std::ranges::equal(
               header.subspan(FLAX_SECTOR_TAG_OFFSET, FLAX_SECTOR_TAG.size()), FLAX_SECTOR_TAG,
               [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

bool is_flax_chip(ChipCode chip) {
    return std::ranges::find(FLAX_CHIPS, chip) != std::end(FLAX_CHIPS);
}

std::size_t probe_size(ChipCode chip) {
    return is_flax_chip(chip) ? SECTOR_SIZE : PACKAGE_PROBE_SIZE;
}

std::optional<std::uint32_t> version_from_header(std::span<const std::uint8_t> header,
                                                 ChipCode chip) {
    if (is_flax_chip(chip)) {
        return first_sector_version(header.first(std::min(header.size(), SECTOR_SIZE)));
    }
    return package_version(header);
}

}  // namespace tolvane
