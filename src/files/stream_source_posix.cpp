// SPDX-License-Identifier: MIT
// Standard streams as files on POSIX hosts: duplicates of descriptors 0 and 1.
#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include "files/native.hpp"
#include "files/standard_descriptors.hpp"
#include "files/stream_source.hpp"

namespace tolvane {
namespace {

IoResult<File> duplicate(int descriptor) {
    // What stands there now is the null device put in for a descriptor the caller closed.
    if (was_closed_at_start(static_cast<StandardDescriptor>(descriptor))) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(last_system_error());
    }
    return File::adopt(fd);
}

}  // namespace

IoResult<File> open_standard_input() {
    return duplicate(STDIN_FILENO);
}

void widen_pipe(const File& file) {
#if defined(F_SETPIPE_SZ)
    // A larger pipe lets the writer run ahead while a piece is digested or written; where the
    // system refuses (not a pipe, or over its limit), the pipe stays as it is.
    ::fcntl(file.native(), F_SETPIPE_SZ, 1024 * 1024);
#else
    (void)file;
#endif
}

IoResult<File> open_standard_output() {
    return duplicate(STDOUT_FILENO);
}

bool standard_output_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool standard_output_is(const std::string& path) {
    struct stat out {};
    struct stat file {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &file) == 0 &&
           S_ISREG(out.st_mode) && out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

}  // namespace tolvane
