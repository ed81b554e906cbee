#include "commands/output.hpp"

#include <string>

#include "files/console.hpp"

namespace tolvane {

void write_text(std::FILE* stream, std::string_view text) {
    write_to_stream(stream, text);  // UTF-16 on a Windows console, the UTF-8 bytes elsewhere
}

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_text(stdout, text);
}

}  // namespace tolvane
