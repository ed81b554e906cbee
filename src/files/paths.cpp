// SPDX-License-Identifier: MIT
// The host-neutral half of the path helpers.
#include "files/paths.hpp"

namespace tolvane {

std::filesystem::path to_fs_path(const std::string& path) {
    // The bytes are UTF-8 on every host; on Windows the path type converts them to UTF-16.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace tolvane
