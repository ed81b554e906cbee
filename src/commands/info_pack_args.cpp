// SPDX-License-Identifier: MIT
// info --pack_args: the pack options that rebuild an image from the pieces unpack writes, one
// word a line, so that $(...) hands them to pack as they are.
#include <algorithm>
#include <array>
#include <vector>

#include "commands/image_head.hpp"
#include "commands/info.hpp"
#include "format/pack_args.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

// What the options are worked out from: the start of the OS image, the last bytes of the
// image and its size. A file is read at those places; a stream is read through once.
struct ImageParts {
    std::vector<std::uint8_t> os_image_start;
    std::vector<std::uint8_t> last;  // up to TRAILER_SIZE bytes
    std::uint64_t size = 0;
};

IoResult<ImageParts> read_parts(ImageSource& source, std::uint64_t os_offset,
                                std::size_t os_count) {
    ImageParts parts;
    const auto read_at = [&](std::uint64_t offset, std::size_t count,
                             std::vector<std::uint8_t>& into) -> IoResult<void> {
        if (auto at = source.seek(offset); !at) {
            return at;
        }
        auto got = source.read(count);
        if (!got) {
            return std::unexpected(got.error());
        }
        into.assign(got->begin(), got->end());
        return {};
    };
    if (const auto size = source.size(); size && source.seekable()) {
        parts.size = *size;
        if (auto read = read_at(os_offset, os_count, parts.os_image_start); !read) {
            return std::unexpected(read.error());
        }
        if (*size >= TRAILER_SIZE) {
            if (auto read = read_at(*size - TRAILER_SIZE, TRAILER_SIZE, parts.last); !read) {
                return std::unexpected(read.error());
            }
        }
        return parts;
    }
    const std::uint64_t os_end = os_offset + os_count;
    auto end = read_to_end(source, [&](std::uint64_t at, std::span<const std::uint8_t> piece) {
        const std::uint64_t piece_end = at + piece.size();
        if (os_offset < piece_end && at < os_end) {
            const std::uint64_t from = std::max(os_offset, at);
            const std::uint64_t to = std::min(os_end, piece_end);
            const auto run = piece.subspan(static_cast<std::size_t>(from - at),
                                           static_cast<std::size_t>(to - from));
            parts.os_image_start.insert(parts.os_image_start.end(), run.begin(), run.end());
        }
    });
    if (!end) {
        return std::unexpected(end.error());
    }
    parts.size = end->size;
    parts.last = std::move(end->last);
    return parts;
}

}  // namespace

std::expected<std::vector<std::string>, Failure> pack_args_at(const std::string& path) {
    // info has no events to cancel it: a wait for a pipe ends only when the pipe does.
    auto opened = open_image_head(path, HeadRules::rebuild, nullptr);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    RebuiltImage image;
    image.head = opened->head;
    // The bytes the version probe reads, never past the OS image.
    const std::size_t probed = static_cast<std::size_t>(std::min<std::uint64_t>(
        probe_size(static_cast<ChipCode>(image.head.chip)), opened->os_image.size));
    auto parts = read_parts(*opened->source, opened->os_image.offset, probed);
    if (!parts) {
        return failure(cannot_read(path, parts.error()));
    }
    image.file_size = parts->size;
    image.os_image_start = parts->os_image_start;
    // Shorter than a trailer: the trailer read as empty, as pack_args_of expects.
    if (parts->size >= TRAILER_SIZE) {
        image.trailer = parts->last;
    }
    return pack_args_words(path, image);
}

}  // namespace tolvane
