// Standard output and standard error on POSIX hosts: UTF-8 bytes through stdio.
#include <unistd.h>

#include <cstdio>

#include "files/console.hpp"

namespace tolvane {
namespace {

std::FILE* file_of(Stream stream) {
    return stream == Stream::out ? stdout : stderr;
}

}  // namespace

void write_text(Stream stream, std::string_view text) {
    std::FILE* file = file_of(stream);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

bool is_terminal(Stream stream) {
    return ::isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

bool terminal_takes_escapes(Stream) {
    return true;
}

std::size_t terminal_columns(Stream) {
    return 0;  // a terminal here erases the line with an escape; the width does not matter
}

}  // namespace tolvane
