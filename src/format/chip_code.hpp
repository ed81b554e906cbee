// SPDX-License-Identifier: MIT
// Chip names (QV86, QV918A, ...) and the 32-bit chip codes stored in the update head.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

using ChipCode = std::uint32_t;

inline constexpr ChipCode QV73_DEVICE = 0x10;
inline constexpr ChipCode QVMARLIN_DEVICE = 0x11;
inline constexpr ChipCode QV74_DEVICE = 0x20;
inline constexpr ChipCode QV746K_DEVICE = 0x21;
inline constexpr ChipCode QVBIRCH_DEVICE = 0x22;
inline constexpr ChipCode QVFLAX_DEVICE = 0x30;
inline constexpr ChipCode QVQUILL_DEVICE = 0x31;
inline constexpr ChipCode QVHERON_DEVICE = 0x40;
inline constexpr ChipCode QV75_DEVICE = 0x50;
inline constexpr ChipCode QV758K_DEVICE = 0x51;
inline constexpr ChipCode QV86_DEVICE = 0x60;
inline constexpr ChipCode QV86M_DEVICE = 0x61;
inline constexpr ChipCode QV87_DEVICE = 0x70;
inline constexpr ChipCode QV88_DEVICE = 0x80;

struct ChipFamily {
    std::string_view model;  // lower case; matched case-insensitively
    ChipCode code;
};

// birch, quill, heron and marlin are listed for completeness: with the QV prefix their names
// are longer than the six characters a chip name may have, so no name reaches them.
inline constexpr ChipFamily CHIP_FAMILIES[] = {
    {"73", QV73_DEVICE},       {"74", QV74_DEVICE},         {"746k", QV746K_DEVICE},
    {"birch", QVBIRCH_DEVICE}, {"flax", QVFLAX_DEVICE},     {"quill", QVQUILL_DEVICE},
    {"heron", QVHERON_DEVICE}, {"75", QV75_DEVICE},         {"758k", QV758K_DEVICE},
    {"86", QV86_DEVICE},       {"86m", QV86M_DEVICE},       {"87", QV87_DEVICE},
    {"88", QV88_DEVICE},       {"marlin", QVMARLIN_DEVICE},
};

// Joins the --chip values into one chip name and returns its code; empty when the name is
// refused (wrong length or prefix, or a code the signed chip field cannot hold).
std::optional<ChipCode> convert_chip(std::span<const std::string> chip);

// The chip name a stored code stands for: QV and the model in upper case for a family code,
// QV and the packed characters for a packed code of printable ASCII that convert_chip gives
// back; empty otherwise. birch, quill, heron and marlin have names convert_chip refuses.
std::optional<std::string> chip_name(std::int32_t chip);

}  // namespace tolvane
