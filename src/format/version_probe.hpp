// SPDX-License-Identifier: MIT
// The version word of an OS image, read from its first bytes. Flax-class chips carry it in a
// tagged first sector; every other chip expects an Android firmware package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "format/chip_code.hpp"

namespace tolvane {

inline constexpr std::size_t SECTOR_SIZE = 512;
inline constexpr std::size_t PACKAGE_PROBE_SIZE = 136;
inline constexpr ChipCode FLAX_CHIPS[] = {QVFLAX_DEVICE, QVQUILL_DEVICE, 0x39343754, 0x39343774};

bool is_flax_chip(ChipCode chip);

// How many bytes from the start of the image the probe for this chip reads.
std::size_t probe_size(ChipCode chip);

// The version word from the first bytes of an image (at most probe_size(chip) of them, fewer
// when the image is shorter); empty when the image has no version. Every 32-bit value is a
// valid version.
std::optional<std::uint32_t> version_from_header(std::span<const std::uint8_t> header,
                                                 ChipCode chip);

// Which of the two version markers the first bytes of an image carry: the Android package's
// tag at offset 0, the flax-class tag at offsets 504-511 of a full first sector.
bool has_package_tag(std::span<const std::uint8_t> header);
bool has_flax_sector_tag(std::span<const std::uint8_t> header);

}  // namespace tolvane
