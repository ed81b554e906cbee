// SPDX-License-Identifier: MIT
// Byte counts as people read them, in binary units with one decimal.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// "768 B" below 1 KiB; above, the largest unit the size reaches: "4.9 KiB", "8.0 GiB".
std::string human_size(std::uint64_t bytes);

}  // namespace tolvane
