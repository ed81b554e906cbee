// SPDX-License-Identifier: MIT
// Reading the version word out of an OS image file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/file.hpp"

namespace tolvane {

// The first sector of the image (fewer bytes when the image is shorter), read once: all that
// the version probe of any chip reads, and enough to tell which marker the image carries. Or
// the error that kept the image from being read.
IoResult<std::vector<std::uint8_t>> read_image_start(const std::string& image);

}  // namespace tolvane
