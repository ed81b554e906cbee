// SPDX-License-Identifier: MIT
#include "support/host.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolvane::test {

// The error_code overload reports false instead of throwing when the path cannot be examined.
// Links are followed, so a /dev/fd that points into an unmounted /proc counts as missing.
std::optional<std::string> missing_descriptor_names() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/fd", error)) {
        return std::nullopt;
    }
    return "no /dev/fd here (/dev/stdin and /dev/fd/N point into /proc, which is not mounted)";
}

std::optional<std::string> missing_mount_table() {
    if (::access("/proc/self/mountinfo", R_OK) == 0) {
        return std::nullopt;
    }
    return "no /proc/self/mountinfo here (/proc is not mounted), where the type of a FUSE file "
           "system is read";
}

std::optional<std::string> missing_pseudo_terminal() {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        return "script(1) is not installed";
    }
    // What script(1) does first: open the multiplexer, then the terminal it hands out.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Each call needs the one before it to have worked: the terminal must be granted and unlocked
    // before its other end can be opened.
    bool usable = terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0;
    const char* name = usable ? ::ptsname(terminal) : nullptr;
    // A name alone proves nothing, as the path exists only where /dev/pts is mounted.
    usable = name != nullptr && ::access(name, F_OK) == 0;
    // Kept before close, which may overwrite errno.
    const int error = errno;
    if (terminal >= 0) {
        ::close(terminal);
    }
    if (usable) {
        return std::nullopt;
    }
    return std::string("no pseudo-terminal can be made here (is /dev/pts mounted?): ") +
           std::strerror(error);
}

}  // namespace tolvane::test
