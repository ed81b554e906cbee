// SPDX-License-Identifier: MIT
// What the two gzip decoders share: zlib's (decoder_gzip.cpp) and ISA-L's
// (decoder_gzip_isal.cpp), which must read the same members the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "files/decompress.hpp"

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

// One call of either inflate on what is left of input and output: zlib's z_stream and ISA-L's
// inflate_state name these fields alike. step counts what the call took and gave.
struct InflateCall {
    int result = 0;
    bool moved = false;  // it took or gave bytes
};
template <class Stream, class Inflate>
InflateCall inflate_rest(Stream& stream, std::span<const std::uint8_t> input,
                         std::span<std::uint8_t> output, DecodeStep& step, Inflate inflate) {
    stream.next_in = const_cast<std::uint8_t*>(input.data() + step.consumed);
    stream.avail_in = gzip_count(input.size() - step.consumed);
    stream.next_out = output.data() + step.produced;
    stream.avail_out = gzip_count(output.size() - step.produced);
    const int result = inflate(stream);
    const std::size_t took = input.size() - step.consumed - stream.avail_in;
    const std::size_t gave = output.size() - step.produced - stream.avail_out;
    step.consumed += took;
    step.produced += gave;
    return {.result = result, .moved = took > 0 || gave > 0};
}

}  // namespace tolvane
