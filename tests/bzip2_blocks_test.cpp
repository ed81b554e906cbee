// SPDX-License-Identifier: MIT
// bzip2 taken apart at its blocks: marks are found at every bit offset, a block wrapped as a
// stream of its own decodes as it did inside its stream, and the decoder that spreads the blocks
// over threads gives, for every stream whole, cut, damaged or followed by other bytes, what the
// decoder of one thread gives: the same bytes, or the same reason. The streams come from
// libbz2's own encoder.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <set>

#include "files/bzip2_blocks.hpp"
#include "files/decompress.hpp"
#include "jobs/threads.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {
namespace {

Bytes bzip2_of(const Bytes& data, int level) {
    static char nothing = 0;  // libbz2 takes no null source, even of no bytes
    Bytes out(data.size() + data.size() / 100 + 1024);
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(
        ::BZ2_bzBuffToBuffCompress(
            reinterpret_cast<char*>(out.data()), &size,
            data.empty() ? &nothing : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
            static_cast<unsigned>(data.size()), level, 0, 0),
        BZ_OK);
    out.resize(size);
    return out;
}

std::optional<Bytes> libbz2_decode(const Bytes& stream, std::size_t size) {
    Bytes out(size + 1);
    auto got = static_cast<unsigned>(out.size());
    if (::BZ2_bzBuffToBuffDecompress(
            reinterpret_cast<char*>(out.data()), &got,
            const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
            static_cast<unsigned>(stream.size()), 0, 0) != BZ_OK) {
        return std::nullopt;
    }
    out.resize(got);
    return out;
}

// Noise and runs: blocks that compress and blocks that do not.
Bytes sample(std::size_t size, std::uint32_t state = 12345) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = (i / 4096) % 3 == 0 ? static_cast<std::uint8_t>(i / 512)
                                       : static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// bytes, moved `shift` bits later behind one-bits.
Bytes shifted(const Bytes& bytes, unsigned shift) {
    Bytes out(bytes.size() + 1, 0);
    unsigned carry = (0xFFu << (8 - shift)) & 0xFF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(carry | (bytes[i] >> shift));
        carry = (bytes[i] << (8 - shift)) & 0xFF;
    }
    out[bytes.size()] = static_cast<std::uint8_t>(carry);
    return out;
}

TEST(Bzip2Blocks, MarksAreFoundAtEveryBitOffsetAndNowhereElse) {
    const Bytes noise = sample(3000, 99);
    EXPECT_FALSE(find_bzip2_mark(noise, 0, noise.size() * 8));
    for (const std::uint64_t mark : {BZIP2_BLOCK_MARK, BZIP2_END_MARK}) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            Bytes bytes = noise;
            const std::uint64_t at = 1000 * 8 + shift;
            for (unsigned k = 0; k < 48; ++k) {
                const std::uint64_t bit = at + k;
                const auto byte = static_cast<std::size_t>(bit / 8);
                const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
                bytes[byte] = static_cast<std::uint8_t>(
                    ((mark >> (47 - k)) & 1U) != 0 ? bytes[byte] | mask : bytes[byte] & ~mask);
            }
            const auto found = find_bzip2_mark(bytes, 0, bytes.size() * 8);
            ASSERT_TRUE(found) << shift;
            EXPECT_EQ(found->bit, at);
            EXPECT_EQ(found->end, mark == BZIP2_END_MARK);
            EXPECT_EQ(read_bits(bytes, at, 48), mark);
            EXPECT_TRUE(find_bzip2_mark(bytes, at, at + 48)) << "a mark that just fits";
            EXPECT_FALSE(find_bzip2_mark(bytes, at, at + 47)) << "a mark cut by the end";
            EXPECT_FALSE(find_bzip2_mark(bytes, at + 1, bytes.size() * 8)) << "searched past it";
        }
    }
}

TEST(Bzip2Blocks, ABlockWrappedAsAStreamOfItsOwnDecodesAsItDidInside) {
    const Bytes data = sample(250 * 1024);
    const Bytes stream = bzip2_of(data, 1);  // blocks of 100 kB: three of them
    for (unsigned shift = 0; shift < 8; ++shift) {
        const Bytes bytes = shifted(stream, shift);
        std::vector<Bzip2Mark> marks;
        for (auto mark = find_bzip2_mark(bytes, 0, bytes.size() * 8); mark;
             mark = find_bzip2_mark(bytes, mark->bit + 1, bytes.size() * 8)) {
            marks.push_back(*mark);
        }
        ASSERT_GE(marks.size(), 3u) << shift;
        EXPECT_EQ(marks[0].bit, 32 + shift);
        const std::size_t last = marks.size() - 1;
        EXPECT_TRUE(marks[last].end);
        Bytes whole;
        std::uint32_t combined = 0;
        for (std::size_t i = 0; i < last; ++i) {
            EXPECT_FALSE(marks[i].end);
            const auto crc = static_cast<std::uint32_t>(read_bits(bytes, marks[i].bit + 48, 32));
            combined = bzip2_combine_crc(combined, crc);
            const Bytes block = bzip2_stream_of(bytes, marks[i].bit, marks[i + 1].bit, '1', crc);
            const auto decoded = libbz2_decode(block, data.size());
            ASSERT_TRUE(decoded) << "block " << i << " shift " << shift;
            whole = joined(whole, *decoded);
        }
        EXPECT_TRUE(whole == data);
        EXPECT_EQ(read_bits(bytes, marks[last].bit + 48, 32), combined);
    }
}

// Reads compressed through a decoder as the stream reader does: input in pieces of 64 KiB,
// output in runs of 128 KiB.
struct Outcome {
    Bytes bytes;
    std::error_code error;
    bool operator==(const Outcome&) const = default;
};

Outcome decode_all(const Bytes& compressed, bool threaded) {
    Outcome outcome;
    auto made = make_decoder(Compression::bzip2);
    EXPECT_TRUE(made);
    Decoder& decoder = **made;
    const DecoderMemory need = decoder.memory_need(compressed);
    decoder.grant_memory(threaded ? need.most : need.least);
    std::size_t begin = 0;
    std::size_t end = 0;
    Bytes run(128 * 1024);
    for (;;) {
        if (begin == end && end < compressed.size()) {
            end = std::min(compressed.size(), end + 64 * 1024);
        }
        const bool ended = end == compressed.size();
        auto step = decoder.decode(std::span(compressed).subspan(begin, end - begin), run, ended);
        if (!step) {
            outcome.error = step.error();
            return outcome;
        }
        begin += step->consumed;
        outcome.bytes.insert(outcome.bytes.end(), run.begin(),
                             run.begin() + static_cast<std::ptrdiff_t>(step->produced));
        if (step->consumed > 0 || step->produced > 0) {
            continue;
        }
        if (!ended) {
            end = std::min(compressed.size(), end + 64 * 1024);
            continue;
        }
        if (begin == end) {
            if (!decoder.complete()) {
                outcome.error = decode_error(Compression::bzip2, DecodeFault::truncated);
            }
            return outcome;
        }
        outcome.error = decode_error(Compression::bzip2, DecodeFault::corrupt);
        return outcome;
    }
}

// Only the bytes of whole streams count: a decoder may stop anywhere in a damaged one.
void expect_same_outcome(const Bytes& compressed, const std::string& what) {
    const Outcome one = decode_all(compressed, false);
    const Outcome many = decode_all(compressed, true);
    EXPECT_EQ(many.error, one.error)
        << what << ": " << many.error.message() << " against " << one.error.message();
    if (!one.error) {
        EXPECT_TRUE(many.bytes == one.bytes) << what;
    }
}

TEST(Bzip2Blocks, ThreadsGiveWhatOneThreadGivesForEveryStream) {
    if (usable_processors() < 2) {
        GTEST_SKIP() << "one processor: the blocks are decoded on one thread";
    }
    const Bytes data = sample(700 * 1024);
    const Bytes one = bzip2_of(data, 1);  // 6 blocks
    const Bytes first = bzip2_of(Bytes(data.begin(), data.begin() + 300 * 1024), 2);
    const Bytes second = bzip2_of(Bytes(data.begin() + 300 * 1024, data.end()), 1);
    const Bytes empty = bzip2_of({}, 9);
    const Bytes streams = joined(joined(first, empty), second);
    // As pbzip2 and lbzip2 write: a stream of one block each, here with empty streams between,
    // more of them than the blocks a decoder keeps ahead.
    Bytes one_block_each;
    for (std::size_t from = 0; from < data.size(); from += 90 * 1024) {
        const std::size_t to = std::min(data.size(), from + 90 * 1024);
        one_block_each =
            joined(one_block_each, bzip2_of(Bytes(data.begin() + from, data.begin() + to), 1));
        for (int k = 0; k < 6; ++k) {
            one_block_each = joined(one_block_each, empty);
        }
    }

    for (const auto& [name, stream] : {std::pair<std::string, Bytes>{"one stream", one},
                                       {"three streams, one empty", streams},
                                       {"streams of one block", one_block_each}}) {
        const Outcome whole = decode_all(stream, true);
        EXPECT_FALSE(whole.error) << name << ": " << whole.error.message();
        EXPECT_TRUE(whole.bytes == data) << name;
        // Cut anywhere: in a header, a mark, a block, an end, between streams.
        std::set<std::size_t> cuts = {0, 1, 3, 4, 5, 9, 10, 14, 100};
        for (std::size_t cut = 0; cut < stream.size(); cut += stream.size() / 37) {
            cuts.insert(cut);
        }
        for (std::size_t back = 1; back <= 12; ++back) {
            cuts.insert(stream.size() - back);
        }
        cuts.insert(first.size());
        cuts.insert(first.size() + empty.size() - 1);
        for (const std::size_t cut : cuts) {
            expect_same_outcome(
                Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                name + " cut at " + std::to_string(cut));
        }
        // A byte damaged anywhere, the marks and CRCs included.
        unsigned flip = 0;
        for (std::size_t at = 3; at < stream.size(); at += stream.size() / 71 + 1) {
            Bytes damaged = stream;
            damaged[at] ^= static_cast<std::uint8_t>(1U << (flip++ % 8));
            expect_same_outcome(damaged, name + " damaged at " + std::to_string(at));
        }
        Bytes bad_crc = stream;
        bad_crc[bad_crc.size() - 2] ^= 0x10;  // the CRC of the last stream
        expect_same_outcome(bad_crc, name + " with a wrong stream CRC");
        for (const Bytes& behind :
             {Bytes{'x'}, Bytes{'B'}, Bytes{'B', 'Z'}, Bytes{'B', 'Z', 'h'},
              Bytes{'B', 'Z', 'h', '9'}, Bytes{'B', 'Z', 'h', '0', 0x31},
              Bytes{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, Bytes(20, 0)}) {
            expect_same_outcome(joined(stream, behind),
                                name + " followed by " + std::to_string(behind.size()) + " bytes");
        }
    }
}

// Bytes whose block headers carry a mark: a block's table of the byte values in use is three
// 16-bit words of a mark when the values used are the ones its bits name.
Bytes with_marks_in_the_tables(std::uint64_t mark, std::size_t size) {
    std::vector<std::uint8_t> values;
    for (unsigned range = 0; range < 16; ++range) {
        const unsigned bits =
            range < 3 ? static_cast<unsigned>((mark >> (32 - 16 * range)) & 0xFFFF) : 0x8000;
        for (unsigned k = 0; k < 16; ++k) {
            if (((bits >> (15 - k)) & 1U) != 0) {
                values.push_back(static_cast<std::uint8_t>(range * 16 + k));
            }
        }
    }
    // No byte twice in a row: a run of four would add its length to the values in use.
    Bytes bytes(size);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < size; ++i) {
        do {
            state = state * 1664525u + 1013904223u;
            bytes[i] = values[(state >> 16) % values.size()];
        } while (i > 0 && bytes[i] == bytes[i - 1]);
    }
    return bytes;
}

TEST(Bzip2Blocks, AMarkInsideABlockIsNoBoundary) {
    if (usable_processors() < 2) {
        GTEST_SKIP() << "one processor: the blocks are decoded on one thread";
    }
    for (const std::uint64_t mark : {BZIP2_BLOCK_MARK, BZIP2_END_MARK}) {
        const Bytes data = with_marks_in_the_tables(mark, 450 * 1024);
        const Bytes stream = bzip2_of(data, 1);
        // Every block holds a mark 121 bits after its own: a false one.
        const auto first = find_bzip2_mark(stream, 32 + 80, stream.size() * 8);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bit, 32 + 121);
        const Outcome whole = decode_all(stream, true);
        EXPECT_FALSE(whole.error) << whole.error.message();
        EXPECT_TRUE(whole.bytes == data);
        Bytes damaged = stream;
        damaged[stream.size() / 2] ^= 0x04;
        expect_same_outcome(damaged, "damaged, with false marks");
        expect_same_outcome(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(
                                                                       stream.size() * 2 / 3)),
                            "cut, with false marks");
    }
}

}  // namespace
}  // namespace tolvane::test
