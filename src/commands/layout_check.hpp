// The lines unpack and extract give for a head that does not head its image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "format/update_head.hpp"

namespace tolvane {

// The longest valid trailer: a stream that goes on past it is refused there.
inline constexpr std::uint64_t LONGEST_TRAILER = 288;

// The line for a head that does not head an image of file_size bytes, if it does not.
std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path);

}  // namespace tolvane
