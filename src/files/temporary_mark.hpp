// SPDX-License-Identifier: MIT
// The mark a replacement temporary carries on POSIX hosts while it stands under its hidden
// name: an extended attribute, where the file system keeps them, which only this tool writes.
// A later run's sweep takes a file for a temporary that a killed run left only when it carries
// the mark; on a file system without extended attributes (FAT, exFAT, some network ones) the
// name, the owner and the locks are all there is to go by.
#pragma once

#include <cerrno>
#include <string_view>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include "files/replacement_file.hpp"

namespace tolvane {

enum class Mark { present, absent, unsupported };

inline Mark temporary_mark([[maybe_unused]] int fd) {
#if defined(__linux__) || defined(__APPLE__)
    char value[sizeof(TEMPORARY_MARK_VALUE)] = {};
#if defined(__APPLE__)
    const ssize_t got = ::fgetxattr(fd, TEMPORARY_MARK, value, sizeof(value), 0, 0);
#else
    const ssize_t got = ::fgetxattr(fd, TEMPORARY_MARK, value, sizeof(value));
#endif
    if (got == static_cast<ssize_t>(sizeof(TEMPORARY_MARK_VALUE) - 1) &&
        std::string_view(value, static_cast<std::size_t>(got)) == TEMPORARY_MARK_VALUE) {
        return Mark::present;
    }
    if (got < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS)) {
        return Mark::unsupported;
    }
    return Mark::absent;
#else
    return Mark::unsupported;
#endif
}

// Gives the file the mark, or takes it away; where the file system keeps no marks, or the
// user may not set one, nothing changes.
inline void set_temporary_mark([[maybe_unused]] int fd, [[maybe_unused]] bool marked) {
#if defined(__linux__) || defined(__APPLE__)
    constexpr std::size_t SIZE = sizeof(TEMPORARY_MARK_VALUE) - 1;
#if defined(__APPLE__)
    if (marked) {
        ::fsetxattr(fd, TEMPORARY_MARK, TEMPORARY_MARK_VALUE, SIZE, 0, 0);
    } else {
        ::fremovexattr(fd, TEMPORARY_MARK, 0);
    }
#else
    if (marked) {
        ::fsetxattr(fd, TEMPORARY_MARK, TEMPORARY_MARK_VALUE, SIZE, 0);
    } else {
        ::fremovexattr(fd, TEMPORARY_MARK);
    }
#endif
#endif
}

}  // namespace tolvane
