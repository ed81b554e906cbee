// SPDX-License-Identifier: MIT
// The pack options that rebuild an update image from the pieces unpack writes: the chip name,
// the packing time and the OS type flag, read back out of the head. Only an image that pack
// could have written has them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "format/update_head.hpp"

namespace tolvane {

struct PackArgs {
    std::string chip;
    ReleaseTime release_time;
    bool non_android_os = false;
};

// The first part of the image that pack would have written otherwise, and how it differs:
// field "head_size", reason "is 100, not 102".
struct PackArgsRefusal {
    std::string field;
    std::string reason;
};

// The image as far as its rebuild depends on it: the head, the file size, the first bytes of
// the OS image (probe_size of the head's chip, fewer when the OS image is shorter) and the
// bytes behind the OS image.
struct RebuiltImage {
    UpdateHead head;
    std::uint64_t file_size = 0;
    std::span<const std::uint8_t> os_image_start;
    std::span<const std::uint8_t> trailer;
};

// The options under which pack, given the image's loader and OS image, writes this image's
// head and a trailer of the same form. The digest in the trailer is not checked.
std::expected<PackArgs, PackArgsRefusal> pack_args_of(const RebuiltImage& image);

// The options as words, one per option name or value: --chip NAME --release_time T and
// --non_android_os when set. No word holds a space or a character the shell expands.
std::vector<std::string> pack_arg_words(const PackArgs& args);

}  // namespace tolvane
