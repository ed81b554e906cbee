// SPDX-License-Identifier: MIT
// Case folding of the ASCII letters alone, whatever the locale: command words and option names
// are ASCII, and other bytes (a path's UTF-8) pass unchanged.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvane {

inline std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return folded;
}

inline std::string ascii_upper(std::string_view text) {
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return folded;
}

}  // namespace tolvane
