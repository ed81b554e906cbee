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
#include "tolvane/process.hpp"

namespace tolvane {

// Empty when the host cannot tell (the handle is no file). The identity of a path and of a
// standard stream are public (tolvane/process.hpp).
std::optional<FileIdentity> identity_of(const File& file);

}  // namespace tolvane
