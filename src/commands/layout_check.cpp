/*
 * Turns the first fault image_layout finds in a head into a one-line refusal, or nothing when the
 * layout holds.
 */
#include "commands/layout_check.hpp"

#include "format/image_layout.hpp"

namespace tolvane {

std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path) {
    const auto layout = image_layout(head, file_size);
    if (layout) {
        return std::nullopt;
    }
    // Later faults are dropped, so the order of the error list decides the line; front() needs
    // that list to be non-empty.
    switch (layout.error().front()) {
        case LayoutFault::wrong_tag:
            return "tag is wrong in the " + in_path;
        case LayoutFault::wrong_trailer_length:
            return "size in invalid";
        case LayoutFault::loader_past_end:
            break;
    }
    // Reached by the break for loader_past_end: offset 102 and size 1000 in a file of 900 bytes
    // give "offset 102 + size 1000 > 900 bytes".
    return "loader of " + in_path + " runs past its end: offset " +
           std::to_string(head.loader_offset) + " + size " + std::to_string(head.loader_size) +
           " > " + std::to_string(file_size) + " bytes";
}

}  // namespace tolvane
