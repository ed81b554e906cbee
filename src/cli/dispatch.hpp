// SPDX-License-Identifier: MIT
// The program's entry: picks the command from the first word, parses its options and runs it.
#pragma once

#include <span>
#include <string>

namespace tolvane {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // a command ran and reported a failure
inline constexpr int EXIT_USAGE = 2;   // the command line was malformed

// words: the command-line words after the program name. Returns the exit status.
int tolvane_main(std::span<const std::string> words);

void usage();

}  // namespace tolvane
