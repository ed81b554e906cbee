// SPDX-License-Identifier: MIT
#include "format/image_layout.hpp"

namespace tolvane {

// Checks an update head against the size of its file and turns it into regions. trailer_region
// takes what is left behind the OS image and places it by counting back from the file's end, so 32
// bytes left in a file of 1000 start at 968. image_layout adds the tag and loader checks and
// gathers the faults before it refuses.
std::optional<ImageRegion> trailer_region(const UpdateHead& head, std::uint64_t file_size) {
    const auto length = size_diff(file_size, head, decode_reserved(head));
    if (!length || !is_valid_trailer_length(*length)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(*length);
    return ImageRegion{file_size - size, size};
}

std::expected<ImageLayout, std::vector<LayoutFault>> image_layout(const UpdateHead& head,
                                                                  std::uint64_t file_size) {
    std::vector<LayoutFault> faults;
    if (head.tag != UPDATE_TAG) {
        faults.push_back(LayoutFault::wrong_tag);
    }
    const auto trailer = trailer_region(head, file_size);
    if (!trailer) {
        faults.push_back(LayoutFault::wrong_trailer_length);
    }
    // Both halves are below 2^32, so the sum cannot wrap.
    if (std::uint64_t{head.loader_offset} + head.loader_size > file_size) {
        faults.push_back(LayoutFault::loader_past_end);
    }
    if (!faults.empty()) {
        return std::unexpected(std::move(faults));
    }
    // A missing trailer has already added a fault above, so the trailer dereferenced here has a
    // value.
    return ImageLayout{
        .loader = {head.loader_offset, head.loader_size},
        .os_image = {head.os_image_offset, size_in_file(head, decode_reserved(head))},
        .trailer = *trailer,
    };
}

}  // namespace tolvane
