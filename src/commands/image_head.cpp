// SPDX-License-Identifier: MIT
#include "commands/image_head.hpp"

#include <algorithm>

#include "commands/image_check.hpp"
#include "commands/info.hpp"
#include "files/file_identity.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/bytes.hpp"

namespace tolvane {

std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path) {
    const auto layout = image_layout(head, file_size);
    if (layout) {
        return std::nullopt;
    }
    switch (layout.error().front()) {
        case LayoutFault::wrong_tag:
            return "tag is wrong in the " + in_path;
        case LayoutFault::wrong_trailer_length:
            return "size in invalid";
        case LayoutFault::loader_past_end:
            break;
    }
    return "loader of " + in_path + " runs past its end: offset " +
           std::to_string(head.loader_offset) + " + size " + std::to_string(head.loader_size) +
           " > " + std::to_string(file_size) + " bytes";
}

std::expected<HeadedImage, Failure> open_image_head(const std::string& path, HeadRules rules,
                                                    const std::atomic<bool>* cancel) {
    const bool pieces = rules == HeadRules::pieces;
    auto source = open_image(path, cancel);
    if (!source) {
        return failure(unreadable_line(path, source.error()));
    }
    auto head_bytes = (*source)->peek(HEAD_SIZE);
    if (!head_bytes) {
        return failure(cannot_read(path, head_bytes.error()));
    }
    // The tag needs no more than its four bytes.
    if (pieces && (head_bytes->size() < 4 || get_u32le(*head_bytes, 0) != UPDATE_TAG)) {
        return failure("tag is wrong in the " + path, Cause::not_an_image);
    }
    if (head_bytes->size() < HEAD_SIZE) {
        if (!pieces) {
            return failure(no_rebuild_line(path, "the file is shorter than the 102-byte head"),
                           Cause::not_an_image);
        }
        return failure(ended_early_line(path, "head", head_bytes->size(), HEAD_SIZE));
    }
    const UpdateHead head = decode_head(head_bytes->first<HEAD_SIZE>());
    const std::optional<std::uint64_t> size = (*source)->size();
    HeadedImage image{
        .source = std::move(*source),
        .head = head,
        .os_image = {head.os_image_offset, size_in_file(head, decode_reserved(head))},
        .size = size,
        .trailer = std::nullopt,
    };
    if (!pieces) {
        return image;
    }
    if (image.os_image.size > UINT64_MAX - image.os_image.offset) {
        // no file, and no stream, can be that long
        return failure("size in invalid", Cause::not_an_image);
    }
    // With the size known, the whole layout is judged before anything is written.
    if (image.size) {
        if (auto refused = layout_refusal(head, *image.size, path)) {
            return failure(*refused, Cause::not_an_image);
        }
        image.trailer = trailer_region(head, *image.size);
    }
    return image;
}

IoResult<bool> move_to(ImageSource& source, std::uint64_t offset) {
    if (source.seekable()) {
        if (auto at = source.seek(offset); !at) {
            return std::unexpected(at.error());
        }
        return true;
    }
    while (source.position() < offset) {
        auto skipped = source.read(static_cast<std::size_t>(
            std::min<std::uint64_t>(ImageSource::CAPACITY, offset - source.position())));
        if (!skipped) {
            return std::unexpected(skipped.error());
        }
        if (skipped->empty()) {
            return false;
        }
    }
    return true;
}

void keep_last(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> piece) {
    last.insert(last.end(), piece.begin(), piece.end());
    if (last.size() > TRAILER_SIZE) {
        last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(TRAILER_SIZE));
    }
}

Outcome refuse_writing_onto_image(const HeadedImage& image, const std::string& in_path,
                                  const std::string& output) {
    const auto& opened = image.source->identity();
    if ((opened && opened == identity_of(output)) ||
        (in_path != STANDARD_STREAM && same_file(output, in_path))) {
        return failure("refusing to write " + output + ": it is the update image " + in_path,
                       Cause::same_file);
    }
    return {};
}

}  // namespace tolvane
