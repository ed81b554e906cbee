// Reading the version word out of an OS image file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/file.hpp"
#include "format/chip_code.hpp"

namespace tolvane {

// Reads the first bytes of the image once and returns its version word, empty when it has
// none, or the error that kept the image from being read.
IoResult<std::optional<std::uint32_t>> get_version_from_image(const std::string& image,
                                                              ChipCode chip);

}  // namespace tolvane
