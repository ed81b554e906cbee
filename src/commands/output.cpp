#include "commands/output.hpp"

#include <string>

namespace tolvane {

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_text(stdout, text);
}

}  // namespace tolvane
