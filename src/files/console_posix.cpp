// Standard output and standard error on POSIX hosts: UTF-8 bytes through stdio.
#include <unistd.h>

#include <cstdio>

#include "files/console.hpp"

namespace tolvane {

void write_to_stream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

bool terminal_takes_escapes(std::FILE*) {
    return true;
}

std::size_t terminal_columns(std::FILE*) {
    return 0;  // a terminal here erases the line with an escape; the width does not matter
}

}  // namespace tolvane
