// SPDX-License-Identifier: MIT
// Questions about paths, asked of the file system without opening anything, and (on POSIX
// hosts) the symbolic links at a path followed. Each host has its half: paths_posix.cpp,
// paths_windows.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane {

// Paths are handed to the file system exactly as typed (UTF-8 on Windows).
std::filesystem::path to_fs_path(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// True when both paths exist and name the same file, however they are spelled.
bool same_file(const std::string& a, const std::string& b);

#if defined(_WIN32)
// A drive-relative path ("E:", "E:sub") resolved against that drive's current directory, so
// that every path built from it names one place (E: with \boot.bin behind it is the root);
// any other path as it is.
std::string resolved_drive_relative(const std::string& path);
#else
inline std::string resolved_drive_relative(const std::string& path) {
    return path;
}
// Follows a chain of symbolic links at path to the path of what they lead to (which may not
// exist yet). A link under /proc that leads to a deleted file is refused.
std::expected<std::string, std::error_code> resolve_links(std::string path);
// The directory that holds path, as a path that can be opened: "." for a bare name.
std::string directory_of(const std::string& path);
#endif

}  // namespace tolvane
