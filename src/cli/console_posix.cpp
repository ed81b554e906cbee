// SPDX-License-Identifier: MIT
// Standard output and standard error on POSIX hosts: UTF-8 bytes through stdio.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/console.hpp"

namespace tolvane {

std::expected<void, std::error_code> write_to_stream(std::FILE* stream, std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    return {};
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
