// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "cli/ascii_case.hpp"
#include "cli/wildcards.hpp"
#include "tolvane/process.hpp"

namespace tolvane {

// Replaces a word whose last path component holds * or ? with the matching names from its
// directory, sorted within that word, while the words themselves keep their order. A word without
// wildcards, one that names an existing file and one that matches nothing all stay as typed, so
// each word yields at least one entry.
std::vector<std::string> expand_wildcards(const std::vector<std::string>& words) {
    std::vector<std::string> expanded;
    for (const std::string& word : words) {
        // The colon ends a directory too, so "C:*.img" splits after "C:". A find result is a bare
        // name, so this prefix has to be put back before it.
        const std::size_t end = word.find_last_of("/\\:");
        const std::string directory = end == std::string::npos ? "" : word.substr(0, end + 1);
        if (word.find_first_of("*?", directory.size()) == std::string::npos ||
            ::GetFileAttributesW(wide(word).c_str()) != INVALID_FILE_ATTRIBUTES) {
            expanded.push_back(word);
            continue;
        }
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileExW(wide(word).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
        std::vector<std::string> names;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring_view name = found.cFileName;
                if (name != L"." && name != L"..") {
                    names.push_back(narrow(name));
                }
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        if (names.empty()) {
            expanded.push_back(word);
            continue;
        }
        // In the order a Windows listing shows them: letter case aside.
        std::ranges::sort(names, [](const std::string& a, const std::string& b) {
            // Names that differ only in letter case fall back to a plain comparison, which gives
            // them a fixed order.
            const std::string folded_a = ascii_lower(a);
            const std::string folded_b = ascii_lower(b);
            return folded_a != folded_b ? folded_a < folded_b : a < b;
        });
        for (const std::string& name : names) {
            expanded.push_back(directory + name);
        }
    }
    return expanded;
}

}  // namespace tolvane
