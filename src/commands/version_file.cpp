// SPDX-License-Identifier: MIT
#include "commands/version_file.hpp"

#include "format/version_probe.hpp"

namespace tolvane {

IoResult<std::vector<std::uint8_t>> read_image_start(const std::string& image) {
    auto file = File::open_read_at_once(image);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::vector<std::uint8_t> start(SECTOR_SIZE);
    auto got = file->read(std::span(start));
    if (!got) {
        return std::unexpected(got.error());
    }
    start.resize(*got);
    return start;
}

}  // namespace tolvane
