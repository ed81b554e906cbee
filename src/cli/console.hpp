// SPDX-License-Identifier: MIT
// Text for standard output and standard error. A Windows console is written in UTF-16 so that
// every character shows as itself; files, pipes and POSIX terminals get the UTF-8 bytes. Each
// host has its half: console_posix.cpp, console_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <string_view>
#include <system_error>

namespace tolvane {

// Writes text (UTF-8) to stream, stdout or stderr, at once and flushed; says why when it did
// not all go through.
std::expected<void, std::error_code> write_to_stream(std::FILE* stream, std::string_view text);

// Whether stream, stdout or stderr, is an interactive terminal or console (a file, a pipe or
// NUL is not).
bool is_terminal(std::FILE* stream);

// Whether the terminal acts on "\r\033[K" (erase the line). A Windows console may print the
// escape as it is (a classic console, or one that accepts virtual terminal processing and
// ignores it), so there lines are drawn with "\r" and spaces only.
bool terminal_takes_escapes(std::FILE* stream);

// How many characters a line of the terminal holds, 0 when unknown.
std::size_t terminal_columns(std::FILE* stream);

}  // namespace tolvane
