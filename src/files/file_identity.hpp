// SPDX-License-Identifier: MIT
// Which file a handle or a path stands for, however it was reached: the device and inode on
// POSIX hosts, the volume serial number and file index on Windows. Each host has its half:
// file_identity_posix.cpp, file_identity_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/file.hpp"
#include "files/standard_descriptors.hpp"

namespace tolvane {

struct FileIdentity {
    std::uint64_t device = 0;  // 0: not known (Wine gives a redirected standard stream none)
    std::uint64_t file = 0;
    // With a device not known the same file number is taken as the same file: the side of
    // refusing to write over an input.
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.file == b.file && (a.device == b.device || a.device == 0 || b.device == 0);
    }
};

// Empty when the host cannot tell (the handle is no file, the path names nothing).
std::optional<FileIdentity> identity_of(const File& file);
std::optional<FileIdentity> identity_of(const std::string& path);
// The file at a standard descriptor when it keeps what is written there (a regular file, a
// disk): empty for a terminal, a pipe, the null device, or a descriptor closed at the start.
std::optional<FileIdentity> stored_file_at(StandardDescriptor descriptor);
// The stream a path names ("-": standard input) when it can be read only once: a pipe, a
// named pipe, a socket. Empty for anything else, and for a path that names nothing.
std::optional<FileIdentity> stream_identity(const std::string& path);

}  // namespace tolvane
