// Questions about paths, asked of the file system without opening anything.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane {

// Paths are handed to the file system exactly as typed (UTF-8 on Windows).
std::filesystem::path to_fs_path(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// True when both paths exist and name the same file, however they are spelled.
bool same_file(const std::string& a, const std::string& b);

}  // namespace tolvane
