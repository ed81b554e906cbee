// SPDX-License-Identifier: MIT
#include "format/ascii_case.hpp"

namespace tolvane {
namespace {

// Moves the 26 letters from first_from on to the 26 from first_to on.
std::string shift_letters(std::string_view text, char first_from, char first_to) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= first_from && c < first_from + 26) {
            c = static_cast<char>(c - first_from + first_to);
        }
    }
    return folded;
}

}  // namespace

std::string lower_case(std::string_view text) {
    return shift_letters(text, 'A', 'a');
}

std::string upper_case(std::string_view text) {
    return shift_letters(text, 'a', 'A');
}

}  // namespace tolvane
