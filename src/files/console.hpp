// Text for standard output and standard error. A Windows console is written in UTF-16 so that
// every character shows as itself; files, pipes and POSIX terminals get the UTF-8 bytes. Each
// host has its half: console_posix.cpp, console_windows.cpp.
#pragma once

#include <string_view>

namespace tolvane {

enum class Stream { out, err };

// Writes text (UTF-8) at once, flushed, so that it is seen before a long step.
void write_text(Stream stream, std::string_view text);

// Whether stream is an interactive terminal or console (a file, a pipe or NUL is not).
bool is_terminal(Stream stream);

// Whether the terminal acts on "\r\033[K" (erase the line); on a Windows console this turns on
// virtual terminal processing where the console has it.
bool terminal_takes_escapes(Stream stream);

}  // namespace tolvane
