// SPDX-License-Identifier: MIT
// What the bzip2 decoders share: the one on the calling thread (decoder_bzip2.cpp) and the one
// whose blocks are decoded on threads (decoder_bzip2_threads.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tolvane {

// libbz2 counts in 32-bit units; the buffers handed over are far smaller than that.
inline unsigned bz_count(std::size_t size) {
    return static_cast<unsigned>(std::min<std::size_t>(size, std::numeric_limits<unsigned>::max()));
}

// libbz2's own state and its largest tables (blocks of 900 kB): what one thread decoding a
// bzip2 stream holds.
inline constexpr std::uint64_t BZIP2_MEMORY = 4 * 1024 * 1024;

}  // namespace tolvane
