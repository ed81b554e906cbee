// SPDX-License-Identifier: MIT
#include "format/chip_code.hpp"

#include "format/ascii_case.hpp"

namespace tolvane {
namespace {

// The model's characters fill the code from its most significant byte down.
ChipCode packed_chip_code(std::string_view model) {
    ChipCode code = 0;
    for (std::size_t i = 0; i < model.size(); ++i) {
        code += static_cast<unsigned char>(model[i]);
        if (i < 3) {
            code <<= 8;
        }
    }
    for (std::size_t i = model.size(); i < 3; ++i) {
        code <<= 8;
    }
    return code;
}

}  // namespace

std::optional<ChipCode> convert_chip(std::span<const std::string> chip) {
    std::string name;
    for (const std::string& part : chip) {
        name += part;
    }
    if (name.size() < 4 || name.size() > 6) {
        return std::nullopt;
    }
    if (lower_case(std::string_view(name).substr(0, 2)) != "qv") {
        return std::nullopt;
    }
    const std::string_view model = std::string_view(name).substr(2);
    for (const ChipFamily& family : CHIP_FAMILIES) {
        if (lower_case(model) == family.model) {
            return family.code;
        }
    }
    const ChipCode code = packed_chip_code(model);
    // The head stores the code as a signed 32-bit value.
    if (code > 0x7FFFFFFFu) {
        return std::nullopt;
    }
    return code;
}

std::optional<std::string> chip_name(std::int32_t chip) {
    const auto code = static_cast<ChipCode>(chip);
    for (const ChipFamily& family : CHIP_FAMILIES) {
        if (family.code == code) {
            return "QV" + upper_case(family.model);
        }
    }
    std::string name = "QV";
    bool ended = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        if (byte == 0) {
            ended = true;
            continue;
        }
        if (ended || byte < 0x20 || byte > 0x7E) {
            return std::nullopt;
        }
        name += static_cast<char>(byte);
    }
    // A packed model has two to four characters, and packing them again must give this code:
    // 0x38360000 spells QV86, which is the family code 96, not this one.
    if (name.size() < 4) {
        return std::nullopt;
    }
    const std::string names[] = {name};
    if (convert_chip(names) != code) {
        return std::nullopt;
    }
    return name;
}

}  // namespace tolvane
