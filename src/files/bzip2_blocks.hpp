// SPDX-License-Identifier: MIT
// The bit-level framing of bzip2 streams, so that the blocks of one stream can be decoded
// apart: finding where a block or the end of a stream may start (a 48-bit mark at any bit
// offset), and wrapping one block as a stream of its own. Nothing here decodes a block; a
// candidate mark is a boundary only when the block before it decodes (libbz2 says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvane {

inline constexpr std::uint64_t BZIP2_BLOCK_MARK = 0x314159265359;  // starts every block
inline constexpr std::uint64_t BZIP2_END_MARK = 0x177245385090;    // ends every stream
inline constexpr std::uint64_t BZIP2_MARK_BITS = 48;
// A block starts with its mark and its CRC, a stream's end with its mark and the stream's CRC.
inline constexpr std::uint64_t BZIP2_MARK_AND_CRC_BITS = 48 + 32;

struct Bzip2Mark {
    std::uint64_t bit = 0;  // where the mark starts, counted from the first bit of the bytes
    bool end = false;       // the end of a stream, not a block
};

// The first block or end mark that starts at or after from_bit and lies wholly within the
// first end_bit bits of bytes (end_bit <= 8 * bytes.size()).
std::optional<Bzip2Mark> find_bzip2_mark(std::span<const std::uint8_t> bytes,
                                         std::uint64_t from_bit, std::uint64_t end_bit);

// n bits (n <= 56) of bytes from bit, most significant first; bits past the bytes read as zero.
std::uint64_t read_bits(std::span<const std::uint8_t> bytes, std::uint64_t bit, unsigned n);

// A stream of its own: "BZh" and the level digit, the bits [begin_bit, end_bit) of bytes,
// and, when end_crc is given, an end mark carrying it as the stream's CRC (a stream of one
// block has that block's CRC as its own); zero bits up to the next byte.
std::vector<std::uint8_t> bzip2_stream_of(std::span<const std::uint8_t> bytes,
                                          std::uint64_t begin_bit, std::uint64_t end_bit,
                                          std::uint8_t level, std::optional<std::uint32_t> end_crc);

// The CRC of a stream from its blocks' CRCs, each folded in as bzip2 does.
constexpr std::uint32_t bzip2_combine_crc(std::uint32_t combined, std::uint32_t block_crc) {
    return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

}  // namespace tolvane
