// SPDX-License-Identifier: MIT
// Standard output and standard error on Windows. A console shows what WriteConsoleW writes as
// the characters themselves; bytes written to it with WriteFile or stdio are read in the
// console's code page, which shows UTF-8 names as mojibake. Files and pipes get UTF-8.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/console.hpp"
#include "tolvane/process.hpp"

namespace tolvane {
namespace {

HANDLE handle_of(std::FILE* stream) {
    return ::GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// GetConsoleMode succeeds only on a console; the NUL device, which the C runtime's isatty
// takes for a terminal, is not one.
bool is_console(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::expected<void, std::error_code> write_to_stream(std::FILE* stream, std::string_view text) {
    HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    if (!is_console(handle, mode)) {
        errno = 0;
        ::SetLastError(ERROR_SUCCESS);
        if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
            std::fflush(stream) != 0) {
            if (::GetLastError() != ERROR_SUCCESS) {
                return std::unexpected(write_error());
            }
            return std::unexpected(
                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
        }
        return {};
    }
    std::fflush(stream);
    const std::wstring characters = wide(std::string(text));
    std::wstring_view rest = characters;
    while (!rest.empty()) {
        // The console takes a bounded amount per call.
        std::size_t count = std::min<std::size_t>(rest.size(), 8192);
        if (count < rest.size() && IS_HIGH_SURROGATE(rest[count - 1])) {
            --count;  // a pair stays in one call
        }
        const DWORD want = static_cast<DWORD>(count);
        DWORD written = 0;
        if (!::WriteConsoleW(handle, rest.data(), want, &written, nullptr)) {
            return std::unexpected(
                std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
        }
        if (written == 0) {
            return std::unexpected(std::error_code(EIO, std::generic_category()));
        }
        rest.remove_prefix(written);
    }
    return {};
}

bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    return is_console(handle_of(stream), mode);
}

bool terminal_takes_escapes(std::FILE*) {
    return false;
}

std::size_t terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(stream), &info)) {
        return 0;
    }
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace tolvane
