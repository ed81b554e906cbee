// SPDX-License-Identifier: MIT
// Standard streams as files on Windows: duplicates of the standard handles, with the C
// runtime's descriptors switched to binary mode so that no layer translates line ends.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "files/native.hpp"
#include "files/stream_source.hpp"

namespace tolvane {
namespace {

IoResult<File> duplicate(DWORD which) {
    HANDLE original = ::GetStdHandle(which);
    if (original == INVALID_HANDLE_VALUE || original == nullptr) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(last_system_error());
    }
    return File::adopt(copy);
}

}  // namespace

IoResult<File> open_standard_input() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    return duplicate(STD_INPUT_HANDLE);
}

IoResult<File> open_standard_output() {
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    return duplicate(STD_OUTPUT_HANDLE);
}

void widen_pipe(const File&) {}

bool standard_output_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool standard_output_is(const std::string& path) {
    return handle_is_file(::GetStdHandle(STD_OUTPUT_HANDLE), path);
}

}  // namespace tolvane
