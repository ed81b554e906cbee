// SPDX-License-Identifier: MIT
// Wildcards in the words of a command line. A POSIX shell has expanded them before the program
// starts; cmd hands them over as typed (release\*.img), so on Windows the program expands them.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

#if defined(_WIN32)
// The words with a wildcard (* or ?) in their last part that name no file replaced by the
// names that match, sorted, as Windows console programs expand them; a word that matches
// nothing stays as it is.
std::vector<std::string> expand_wildcards(const std::vector<std::string>& words);
#else
inline std::vector<std::string> expand_wildcards(const std::vector<std::string>& words) {
    return words;
}
#endif

}  // namespace tolvane
