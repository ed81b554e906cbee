#include "cli/output.hpp"

#include <string>

#include "files/console.hpp"

namespace tolvane {

void write_text(std::FILE* stream, std::string_view text) {
    write_to_stream(stream, text);  // UTF-16 on a Windows console, the UTF-8 bytes elsewhere
}

namespace {
bool lines_to_standard_error = false;
}  // namespace

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_text(lines_to_standard_error ? stderr : stdout, text);
}

void send_lines_to_standard_error() {
    lines_to_standard_error = true;
}

}  // namespace tolvane
