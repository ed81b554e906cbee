// SPDX-License-Identifier: MIT
// Compressed update images: the formats told apart by their first bytes, never by a file
// name, and decoders that turn the compressed bytes back into the image (decoders.hpp, one
// file each). A build without them (decompress_none.cpp), or without libbz2 or liblz4, still
// recognises every format, to say why it cannot read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "files/file.hpp"
#include "tolvane/compression.hpp"

namespace tolvane {

// Enough leading bytes to recognise every format: the legacy .lzma format is told by its
// 13-byte header (properties, dictionary size, uncompressed size), having no magic number.
inline constexpr std::size_t MAGIC_SIZE = 13;

// The format whose magic number starts these bytes; none for anything else, an update image
// included (its tag is QVFW).
Compression detect_compression(std::span<const std::uint8_t> first_bytes);

// Why a compressed stream could not be decoded, for "cannot read PATH: reason" lines.
enum class DecodeFault {
    corrupt = 1,      // the compressed data is damaged
    truncated,        // the compressed data ends before its end marker
    trailing_data,    // bytes follow the end of the last compressed stream
    too_much_memory,  // the stream needs more decoder memory than the limit
    out_of_memory,    // the system gave the decoder less memory than it needs
    unsupported,      // this build reads no compressed images
    legacy_format,    // lz4's legacy frame (lz4 -l), which no decoder here reads
};

// True for the first bytes of lz4's legacy format: its magic number 0x184C2102.
bool is_legacy_lz4(std::span<const std::uint8_t> first_bytes);

std::error_code decode_error(Compression compression, DecodeFault fault);

// The decoder's memory ceiling: 128 MiB, which every preset of the six formats stays under
// (xz -9 needs 65 MiB, zstd -19 8 MiB, bzip2 -9 under 4 MiB); only streams made with larger
// windows are refused.
inline constexpr std::uint64_t DECODER_MEMORY_LIMIT = 128ull * 1024 * 1024;

// The decoders of every stream read at the same time draw from one budget of this size (verify
// checks several images at once): twice the largest single decoder, so that two decoders of
// that size never run side by side with a third.
inline constexpr std::uint64_t DECODER_MEMORY_BUDGET = 2 * DECODER_MEMORY_LIMIT;

// The threads of an xz decoder hold at most this much (or a quarter of the machine's memory,
// when that is less): each holds a whole block, compressed and decoded, beside its dictionary,
// 52 MiB for a block of xz -6 -T0.
inline constexpr std::uint64_t XZ_THREADS_MEMORY = 1024ull * 1024 * 1024;

// What a decoder will hold: least on one thread, most with every thread it could use.
struct DecoderMemory {
    std::uint64_t least = 0;
    std::uint64_t most = 0;
};

struct DecodeStep {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
};

// One compressed stream, decoded piece by piece. Concatenated streams of the same format
// (gzip members, xz streams, zstd frames) decode as one, as the command-line tools do.
class Decoder {
  public:
    virtual ~Decoder() = default;
    // From malloc: made with new (std::nothrow), a decoder the system has no memory for
    // (ISA-L's state is large) fails its own image, without the handler that ends the process.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer) noexcept;
    // Decodes from input into output. input_ended says that input holds the last bytes there
    // are; a stream that is then incomplete, or followed by other bytes, is an error.
    virtual IoResult<DecodeStep> decode(std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output, bool input_ended) = 0;
    // True when the input decoded so far ends exactly at the end of a complete stream.
    virtual bool complete() const = 0;
    // True when bytes are decoded or being decoded that decode() gives without more input
    // (it then waits for them): a decoder whose threads work ahead.
    virtual bool holds_output() const { return false; }
    // The memory decoding will take, judged from the first compressed bytes (the first few KiB,
    // or all there are), before anything is decoded.
    virtual DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const = 0;
    // The memory this decoder may hold, given before the first decode: a threaded decoder
    // starts only as many threads as fit.
    virtual void grant_memory(std::uint64_t bytes) { (void)bytes; }
};

// A decoder for the format, or the unsupported error in a build without it, or the
// out-of-memory one where the system has no memory for it.
IoResult<std::unique_ptr<Decoder>> make_decoder(Compression compression);

// A decoder made with new (std::nothrow): empty where the system has no memory for it.
template <class Made, class... Arguments>
std::unique_ptr<Decoder> new_decoder(Arguments&&... arguments) {
    return std::unique_ptr<Decoder>(new (std::nothrow) Made(std::forward<Arguments>(arguments)...));
}

}  // namespace tolvane
