// SPDX-License-Identifier: MIT
#include "commands/image_head.hpp"

#include <algorithm>

#include "commands/image_check.hpp"
#include "commands/info.hpp"
#include "files/file_identity.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"

namespace tolvane {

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
    const std::optional<std::uint64_t> size = (*source)->size();
    if (pieces) {
        if (auto refused = pieces_refusal(*head_bytes, size, path)) {
            return failure(std::move(*refused));
        }
    } else if (head_bytes->size() < HEAD_SIZE) {
        return failure(no_rebuild_line(path, "the file is shorter than the 102-byte head"),
                       Cause::not_an_image);
    }
    const UpdateHead head = decode_head(head_bytes->first<HEAD_SIZE>());
    HeadedImage image{
        .source = std::move(*source),
        .head = head,
        .os_image = {head.os_image_offset, size_in_file(head, decode_reserved(head))},
        .size = size,
        .trailer = std::nullopt,
    };
    // With the size known, the pieces rules have judged the whole layout.
    if (pieces && image.size) {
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
