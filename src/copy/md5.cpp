// SPDX-License-Identifier: MIT
#include "copy/md5.hpp"

namespace tolvane {

// Writes the bytes out as text in the order given; an empty span gives an empty string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High four bits first: 0x0A gives '0', then 'a'.
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0F];
    }
    return hex;
}

}  // namespace tolvane
