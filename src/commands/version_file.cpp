/*
 * Reads the start of an image once into a sector-sized buffer and passes on only the bytes that
 * arrived, so zero padding is never taken for file content.
 */
#include "commands/version_file.hpp"

#include <array>

#include "format/version_probe.hpp"

namespace tolvane {

IoResult<std::optional<std::uint32_t>> get_version_from_image(const std::string& image,
                                                              ChipCode chip) {
    auto file = File::open_read_at_once(image);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::array<std::uint8_t, SECTOR_SIZE> header{};
    // first() requires probe_size(chip) to be at most SECTOR_SIZE.
    auto got = file->read(std::span(header).first(probe_size(chip)));
    if (!got) {
        return std::unexpected(got.error());
    }
    return version_from_header(std::span(header).first(*got), chip);
}

}  // namespace tolvane
