// info --pack_args: the pack options that rebuild an image from the pieces unpack writes, one
// word a line, so that $(...) hands them to pack as they are.
#include <algorithm>
#include <array>

#include "commands/info.hpp"
#include "files/paths.hpp"
#include "format/pack_args.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

// Reads count bytes at offset into buffer, fewer at the end of the file.
IoResult<std::span<const std::uint8_t>> read_at(File& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) {
    if (auto at = file.seek(offset); !at) {
        return std::unexpected(at.error());
    }
    auto got = file.read(buffer);
    if (!got) {
        return std::unexpected(got.error());
    }
    return std::span<const std::uint8_t>(buffer.first(*got));
}

}  // namespace

std::expected<std::vector<std::string>, Failure> pack_args_at(const std::string& path) {
    if (!path_exists(path)) {
        return failure(path + " is not exist.");
    }
    auto file = open_input(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto size = file->size();
    if (!size) {
        return failure(cannot_read(path, size.error()));
    }
    std::array<std::uint8_t, HEAD_SIZE> head_bytes{};
    auto head_read = read_at(*file, 0, head_bytes);
    if (!head_read) {
        return failure(cannot_read(path, head_read.error()));
    }
    if (head_read->size() < HEAD_SIZE) {
        return failure("no pack options rebuild " + path +
                       ": the file is shorter than the 102-byte head");
    }
    RebuiltImage image;
    image.head = decode_head(head_bytes);
    image.file_size = *size;

    // The bytes the version probe reads, never past the OS image.
    std::array<std::uint8_t, SECTOR_SIZE> os_start{};
    const std::uint64_t os_image_size = size_in_file(image.head, decode_reserved(image.head));
    const std::size_t probed = static_cast<std::size_t>(
        std::min<std::uint64_t>(probe_size(static_cast<ChipCode>(image.head.chip)), os_image_size));
    auto os_read = read_at(*file, image.head.os_image_offset, std::span(os_start).first(probed));
    if (!os_read) {
        return failure(cannot_read(path, os_read.error()));
    }
    image.os_image_start = *os_read;

    std::array<std::uint8_t, TRAILER_SIZE> trailer{};
    if (*size >= TRAILER_SIZE) {
        auto trailer_read = read_at(*file, *size - TRAILER_SIZE, trailer);
        if (!trailer_read) {
            return failure(cannot_read(path, trailer_read.error()));
        }
        image.trailer = *trailer_read;
    }

    const auto args = pack_args_of(image);
    if (!args) {
        return failure("no pack options rebuild " + path + ": " + args.error().field + " " +
                       args.error().reason);
    }
    return pack_arg_words(*args);
}

}  // namespace tolvane
