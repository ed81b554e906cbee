// SPDX-License-Identifier: MIT
// The one writer of the program's text: standard output for progress, results and help,
// standard error for the parser's errors. Each write is flushed at once, so that a line is
// seen before a long step.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

namespace tolvane {

// Once a write to standard output has failed, nothing more is written there.
void write_text(std::FILE* stream, std::string_view text);

// One line on standard output, or on standard error once standard output carries an image.
void say(std::string_view line);

// From now on say() writes to standard error: standard output carries an image.
void send_lines_to_standard_error();

// From now on a run that finds no memory left prints "cannot allocate memory" where its lines
// go, removes its temporaries and ends with status 1.
void install_out_of_memory_line();

// Why standard output could not take a write, once that has happened.
std::optional<std::error_code> standard_output_failure();

}  // namespace tolvane
