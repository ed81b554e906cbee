// SPDX-License-Identifier: MIT
// What the two gzip decoders share: zlib's (decoder_gzip.cpp) and ISA-L's
// (decoder_gzip_isal.cpp), which must read the same members the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace tolvane {

// Both count in 32-bit units; the buffers handed over are far smaller than that.
inline std::uint32_t gzip_count(std::size_t size) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// What the bytes behind a complete member start: another member (its magic number, 0x1F
// 0x8B, as gzip writes for concatenated files), the first byte of one with the next still to
// come, or other data, which is refused.
enum class BehindMember { member, wait, other_data };
inline BehindMember behind_member(std::span<const std::uint8_t> rest, bool input_ended) {
    const std::size_t known = std::min<std::size_t>(rest.size(), 2);
    const bool magic = (known < 1 || rest[0] == 0x1F) && (known < 2 || rest[1] == 0x8B);
    if (!magic || (known < 2 && input_ended)) {
        return BehindMember::other_data;
    }
    return known < 2 ? BehindMember::wait : BehindMember::member;
}

}  // namespace tolvane
