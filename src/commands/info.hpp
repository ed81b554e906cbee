// SPDX-License-Identifier: MIT
// info: what an update image holds, and whether it is well formed and intact.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/failure.hpp"
#include "commands/image_check.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// Checks the image, reporting to sink; the failure is a file that cannot be found or read.
std::expected<ImageInfo, Unreadable> inspect_update_image(const InfoOptions& options,
                                                          const EventSink& sink);

// The pack options that rebuild the image at path from its unpacked pieces, word by word; a
// failure names the first field pack would have written otherwise. Reads every source info
// reads.
std::expected<std::vector<std::string>, Failure> pack_args_at(const std::string& path);

}  // namespace tolvane
