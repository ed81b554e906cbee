// The one writer of the program's text: standard output for progress, results and help,
// standard error for the parser's errors. Each write is flushed at once, so that a line is
// seen before a long step.
#pragma once

#include <cstdio>
#include <string_view>

namespace tolvane {

void write_text(std::FILE* stream, std::string_view text);

// One line on standard output.
void say(std::string_view line);

}  // namespace tolvane
