// Recognising compressed images, and the reasons a compressed stream cannot be decoded.
#include <algorithm>
#include <array>
#include <string>

#include "files/decompress.hpp"

namespace tolvane {
namespace {

constexpr std::array<std::uint8_t, 3> GZIP_MAGIC = {0x1F, 0x8B, 0x08};  // deflate members
constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<std::uint8_t, 4> ZSTD_MAGIC = {0x28, 0xB5, 0x2F, 0xFD};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// A zstd skippable frame: a little-endian magic of 0x184D2A50 to 0x184D2A5F.
bool is_skippable_frame(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && (bytes[0] & 0xF0) == 0x50 && bytes[1] == 0x2A && bytes[2] == 0x4D &&
           bytes[3] == 0x18;
}

// The code packs the format and the fault, so that the message can name both.
constexpr int code_of(Compression compression, DecodeFault fault) {
    return static_cast<int>(compression) * 16 + static_cast<int>(fault);
}

struct DecodeCategory final : std::error_category {
    const char* name() const noexcept override { return "decode"; }
    std::string message(int code) const override {
        const std::string format(compression_name(static_cast<Compression>(code / 16)));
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
    if (starts_with(first_bytes, ZSTD_MAGIC) || is_skippable_frame(first_bytes)) {
        return Compression::zstd;
    }
    return Compression::none;
}

std::string_view compression_name(Compression compression) {
    switch (compression) {
        case Compression::gzip:
            return "gzip";
        case Compression::xz:
            return "xz";
        case Compression::zstd:
            return "zstd";
        case Compression::none:
            break;
    }
    return "none";
}

std::error_code decode_error(Compression compression, DecodeFault fault) {
    static const DecodeCategory category;
    return {code_of(compression, fault), category};
}

}  // namespace tolvane
