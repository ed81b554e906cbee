// SPDX-License-Identifier: MIT
// Recognising compressed images, and the reasons a compressed stream cannot be decoded.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "files/decompress.hpp"

#include "format/compression_word.hpp"

namespace tolvane {
namespace {

constexpr std::array<std::uint8_t, 3> GZIP_MAGIC = {0x1F, 0x8B, 0x08};  // deflate members
constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<std::uint8_t, 4> ZSTD_MAGIC = {0x28, 0xB5, 0x2F, 0xFD};

constexpr std::array<std::uint8_t, 3> BZIP2_MAGIC = {'B', 'Z', 'h'};
constexpr std::array<std::uint8_t, 4> LZ4_MAGIC = {0x04, 0x22, 0x4D, 0x18};
constexpr std::array<std::uint8_t, 4> LEGACY_LZ4_MAGIC = {0x02, 0x21, 0x4C, 0x18};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// A zstd skippable frame: a little-endian magic of 0x184D2A50 to 0x184D2A5F.
bool is_skippable_frame(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && (bytes[0] & 0xF0) == 0x50 && bytes[1] == 0x2A && bytes[2] == 0x4D &&
           bytes[3] == 0x18;
}

// "BZh", the block size '1' to '9', then the magic of a block or of the end of the stream.
bool is_bzip2(std::span<const std::uint8_t> bytes) {
    constexpr std::array<std::uint8_t, 6> BLOCK = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    constexpr std::array<std::uint8_t, 6> END = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    if (bytes.size() < 10 || !starts_with(bytes, BZIP2_MAGIC) || bytes[3] < '1' || bytes[3] > '9') {
        return false;
    }
    const auto after = bytes.subspan(4);
    return starts_with(after, BLOCK) || starts_with(after, END);
}

// The legacy .lzma header, judged as xz judges it: properties that name lc, lp and pb
// (below 9 * 5 * 5), a dictionary of 2^n or 2^n + 2^(n-1) bytes (or the largest), and an
// uncompressed size that is unknown (all ones) or below 256 GiB.
bool is_lzma_alone(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 13 || bytes[0] >= 9 * 5 * 5) {
        return false;
    }
    std::uint32_t dictionary = 0;
    for (int i = 3; i >= 0; --i) {
        dictionary = (dictionary << 8) | bytes[1 + static_cast<std::size_t>(i)];
    }
    if (dictionary != UINT32_MAX) {
        std::uint32_t rounded = dictionary - 1;
        rounded |= rounded >> 2;
        rounded |= rounded >> 3;
        rounded |= rounded >> 4;
        rounded |= rounded >> 8;
        rounded |= rounded >> 16;
        if (dictionary == 0 || rounded + 1 != dictionary) {
            return false;
        }
    }
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
        size = (size << 8) | bytes[5 + static_cast<std::size_t>(i)];
    }
    return size == UINT64_MAX || size < (std::uint64_t{1} << 38);
}

// The code packs the format and the fault, so that the message can name both.
constexpr int code_of(Compression compression, DecodeFault fault) {
    return static_cast<int>(compression) * 16 + static_cast<int>(fault);
}

struct DecodeCategory final : std::error_category {
    const char* name() const noexcept override { return "decode"; }
    std::string message(int code) const override {
        const std::string format(compression_word(static_cast<Compression>(code / 16)));
        switch (static_cast<DecodeFault>(code % 16)) {
            case DecodeFault::corrupt:
                return "corrupt " + format + " data";
            case DecodeFault::truncated:
                return "the " + format + " data is truncated";
            case DecodeFault::trailing_data:
                return "other data follows the end of the " + format + " data";
            case DecodeFault::too_much_memory:
                return "the " + format + " data needs more than " +
                       std::to_string(DECODER_MEMORY_LIMIT >> 20) + " MiB of memory to decode";
            case DecodeFault::out_of_memory:
                return "cannot allocate the memory to decode the " + format + " data";
            case DecodeFault::legacy_format:
                return "it is in the legacy lz4 format (lz4 -l), which tolvane does not read: "
                       "decompress it with lz4 -d, or compress the image with lz4 without -l";
            case DecodeFault::unsupported:
                break;
        }
        return "this build of tolvane reads no " + format + " images";
    }
};

}  // namespace

Compression detect_compression(std::span<const std::uint8_t> first_bytes) {
    if (starts_with(first_bytes, GZIP_MAGIC)) {
        return Compression::gzip;
    }
    if (starts_with(first_bytes, XZ_MAGIC)) {
        return Compression::xz;
    }
    // lz4 frames share the skippable frames' magic numbers with zstd; a stream that starts with
    // one is read as zstd.
    if (starts_with(first_bytes, ZSTD_MAGIC) || is_skippable_frame(first_bytes)) {
        return Compression::zstd;
    }
    if (is_bzip2(first_bytes)) {
        return Compression::bzip2;
    }
    if (starts_with(first_bytes, LZ4_MAGIC)) {
        return Compression::lz4;
    }
    if (is_lzma_alone(first_bytes)) {
        return Compression::lzma;
    }
    return Compression::none;
}

bool is_legacy_lz4(std::span<const std::uint8_t> first_bytes) {
    return starts_with(first_bytes, LEGACY_LZ4_MAGIC);
}

void* Decoder::operator new(std::size_t size) {
    return malloc_or_end(size);
}

void* Decoder::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size);
}

void Decoder::operator delete(void* pointer) noexcept {
    std::free(pointer);
}

std::error_code decode_error(Compression compression, DecodeFault fault) {
    static const DecodeCategory category;
    return {code_of(compression, fault), category};
}

}  // namespace tolvane
