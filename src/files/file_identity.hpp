// Which file a handle or a path stands for, however it was reached: the device and inode on
// POSIX hosts, the volume serial number and file index on Windows. Each host has its half:
// file_identity_posix.cpp, file_identity_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/file.hpp"

namespace tolvane {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Empty when the host cannot tell (the handle is no file, the path names nothing).
std::optional<FileIdentity> identity_of(const File& file);
std::optional<FileIdentity> identity_of(const std::string& path);

}  // namespace tolvane
