// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include "files/file_identity.hpp"

namespace tolvane {
namespace {

// Reduces what fstat or stat reports to a device and inode pair. A failed call gives an empty
// result, and so does a file of the wrong kind: the standard descriptor query accepts regular
// files and block devices, the stream query pipes and sockets.
FileIdentity identity(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<FileIdentity> identity_of(const File& file) {
    struct stat status {};
    if (::fstat(file.native(), &status) != 0) {
        return std::nullopt;
    }
    return identity(status);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link and its target give the same identity.
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return identity(status);
}

std::optional<FileIdentity> stored_file_at(StandardDescriptor descriptor) {
    struct stat status {};
    // Asked before fstat, because a later open may have reused the closed number.
    if (was_closed_at_start(descriptor) || ::fstat(static_cast<int>(descriptor), &status) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        return std::nullopt;
    }
    return identity(status);
}

std::optional<FileIdentity> stream_identity(const std::string& path) {
    struct stat status {};
    const bool standard_input = path == "-";
    if (standard_input && was_closed_at_start(StandardDescriptor::input)) {
        return std::nullopt;
    }
    // stat opens nothing, so a named pipe without a writer cannot block here.
    if ((standard_input ? ::fstat(0, &status) : ::stat(path.c_str(), &status)) != 0 ||
        !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return std::nullopt;
    }
    return identity(status);
}

}  // namespace tolvane
