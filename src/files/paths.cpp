// Path queries through std::filesystem; an error answers "no".
#include "files/paths.hpp"

#include <system_error>

namespace tolvane {

std::filesystem::path to_fs_path(const std::string& path) {
    // The bytes are UTF-8 on every host; on Windows the path type converts them to UTF-16.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(to_fs_path(path), error);
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(to_fs_path(path), error);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(to_fs_path(a), to_fs_path(b), error) && !error;
}

}  // namespace tolvane
