// SPDX-License-Identifier: MIT
// Finding bzip2 marks at any bit offset, and wrapping a block as a stream of its own.
#include "files/bzip2_blocks.hpp"

#include <algorithm>
#include <array>

namespace tolvane {
namespace {

// The eight bytes from byte i, big-endian; bytes past the end read as zero.
std::uint64_t load_be64(std::span<const std::uint8_t> bytes, std::size_t i) {
    std::uint64_t word = 0;
    if (i + 8 <= bytes.size()) {
        for (std::size_t k = 0; k < 8; ++k) {
            word = (word << 8) | bytes[i + k];
        }
        return word;
    }
    for (std::size_t k = 0; k < 8; ++k) {
        word = (word << 8) | (i + k < bytes.size() ? bytes[i + k] : 0);
    }
    return word;
}

// A mark starting at bit `shift` of a byte covers the next five bytes whole: the two after that
// byte tell, for all but one in 4096 positions, that no mark starts there.
struct MarkTable {
    std::array<std::uint64_t, 65536 / 64> second_and_third{};  // a bit per pair of bytes
    std::array<std::uint64_t, 16> word{};                      // the mark, placed in 64 bits
    std::array<std::uint64_t, 16> mask{};
    constexpr MarkTable() {
        for (unsigned shift = 0; shift < 8; ++shift) {
            for (unsigned end = 0; end < 2; ++end) {
                const std::uint64_t mark = end != 0U ? BZIP2_END_MARK : BZIP2_BLOCK_MARK;
                const unsigned at = shift * 2 + end;
                word[at] = mark << (16 - shift);
                mask[at] = 0xFFFFFFFFFFFFull << (16 - shift);
                const auto pair = static_cast<unsigned>((word[at] >> 40) & 0xFFFF);
                second_and_third[pair / 64] |= std::uint64_t{1} << (pair % 64);
            }
        }
    }
};
constexpr MarkTable MARKS;

}  // namespace

std::uint64_t read_bits(std::span<const std::uint8_t> bytes, std::uint64_t bit, unsigned n) {
    const std::uint64_t word = load_be64(bytes, static_cast<std::size_t>(bit / 8));
    return (word << (bit % 8)) >> (64 - n);
}

std::optional<Bzip2Mark> find_bzip2_mark(std::span<const std::uint8_t> bytes,
                                         std::uint64_t from_bit, std::uint64_t end_bit) {
    if (end_bit < BZIP2_MARK_BITS || from_bit > end_bit - BZIP2_MARK_BITS) {
        return std::nullopt;
    }
    const std::uint64_t last_bit = end_bit - BZIP2_MARK_BITS;  // the last bit a mark may start at
    const auto last_byte = static_cast<std::size_t>(last_bit / 8);
    for (auto i = static_cast<std::size_t>(from_bit / 8); i <= last_byte; ++i) {
        const unsigned pair = (i + 2 < bytes.size())
                                  ? (unsigned{bytes[i + 1]} << 8) | bytes[i + 2]
                                  : static_cast<unsigned>((load_be64(bytes, i) >> 40) & 0xFFFF);
        if ((MARKS.second_and_third[pair / 64] >> (pair % 64) & 1U) == 0) {
            continue;
        }
        const std::uint64_t word = load_be64(bytes, i);
        for (unsigned at = 0; at < 16; ++at) {
            const std::uint64_t bit = std::uint64_t{i} * 8 + at / 2;
            if (bit >= from_bit && bit <= last_bit && (word & MARKS.mask[at]) == MARKS.word[at]) {
                return Bzip2Mark{bit, (at & 1U) != 0};
            }
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> bzip2_stream_of(std::span<const std::uint8_t> bytes,
                                          std::uint64_t begin_bit, std::uint64_t end_bit,
                                          std::uint8_t level,
                                          std::optional<std::uint32_t> end_crc) {
    const std::uint64_t bits = end_bit - begin_bit;
    std::vector<std::uint8_t> out{'B', 'Z', 'h', level};
    out.reserve(4 + static_cast<std::size_t>(bits / 8) + 12);
    const auto first = static_cast<std::size_t>(begin_bit / 8);
    const unsigned shift = begin_bit % 8;
    const auto whole = static_cast<std::size_t>(bits / 8);
    if (shift == 0) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first),
                   bytes.begin() + static_cast<std::ptrdiff_t>(first + whole));
    } else {
        const std::size_t begin = out.size();
        out.resize(begin + whole);
        const std::uint8_t* in = bytes.data() + first;
        std::uint8_t* to = out.data() + begin;
        for (std::size_t k = 0; k < whole; ++k) {
            to[k] = static_cast<std::uint8_t>((in[k] << shift) | (in[k + 1] >> (8 - shift)));
        }
    }
    // The bits left over, then the end mark and its CRC, then zeros to the byte.
    std::uint64_t pending = 0;
    unsigned pending_bits = 0;
    const auto put = [&](std::uint64_t value, unsigned n) {
        for (unsigned k = n; k > 0; --k) {
            pending = (pending << 1) | ((value >> (k - 1)) & 1U);
            if (++pending_bits == 8) {
                out.push_back(static_cast<std::uint8_t>(pending));
                pending = 0;
                pending_bits = 0;
            }
        }
    };
    const auto rest = static_cast<unsigned>(bits % 8);
    if (rest > 0) {
        put(read_bits(bytes, begin_bit + std::uint64_t{whole} * 8, rest), rest);
    }
    if (end_crc) {
        put(BZIP2_END_MARK, 48);
        put(*end_crc, 32);
    }
    if (pending_bits > 0) {
        put(0, 8 - pending_bits);
    }
    return out;
}

}  // namespace tolvane
