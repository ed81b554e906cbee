// SPDX-License-Identifier: MIT
// Where the pieces of an update image lie in a file, and the rules a head must meet to describe
// the file it heads: the update tag, a trailer of a known length behind the OS image, and a
// loader inside the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <utility>

#include "format/update_head.hpp"

namespace tolvane {

struct ImageRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    friend bool operator==(const ImageRegion&, const ImageRegion&) = default;
};

struct ImageLayout {
    ImageRegion loader;
    ImageRegion os_image;
    ImageRegion trailer;
    friend bool operator==(const ImageLayout&, const ImageLayout&) = default;
};

enum class LayoutFault {
    wrong_tag,             // the tag is not UPDATE_TAG
    wrong_trailer_length,  // what follows the OS image is not 32, 160 or 288 bytes
    loader_past_end,       // the loader region ends beyond the file
};

// The trailer: the bytes from the end of the OS image to the end of the file, when their
// count is a valid trailer length.
std::optional<ImageRegion> trailer_region(const UpdateHead& head, std::uint64_t file_size);

// The pieces of a file of file_size bytes under this head, or every rule the head breaks, in
// the order of LayoutFault.
std::expected<ImageLayout, std::vector<LayoutFault>> image_layout(const UpdateHead& head,
                                                                  std::uint64_t file_size);

}  // namespace tolvane
