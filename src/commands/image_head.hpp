// SPDX-License-Identifier: MIT
// The start that unpack, extract and repack share: the image opened and its head judged before
// any byte is written, the lines for a head that does not head its image, the move to a piece
// of it and the keeping of its last bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/failure.hpp"
#include "copy/image_source.hpp"
#include "format/image_layout.hpp"
#include "format/update_head.hpp"

namespace tolvane {

// The longest valid trailer: a stream that goes on past it is refused there.
inline constexpr std::uint64_t LONGEST_TRAILER = 288;

// What is judged of an image's head before anything else is read.
enum class HeadRules {
    // unpack and extract: the tag at once, then a whole head, an OS image that ends within
    // 2^64 bytes and, when the size is known, the whole layout.
    pieces,
    // repack: a whole head alone, a head cut short refused as no pack options rebuild the
    // image; the rest is judged with the image's pack options.
    rebuild,
};

// An image whose head has been judged, the source still at its first byte.
struct HeadedImage {
    std::unique_ptr<ImageSource> source;
    UpdateHead head;
    ImageRegion os_image;                // as the head places it
    std::optional<std::uint64_t> size;   // known before reading for a file read in place
    std::optional<ImageRegion> trailer;  // with the size, under the pieces rules
};

// Opens the image at path ("-": standard input) and judges its head by rules; an image that
// cannot be opened is refused as info words it. A wait for a pipe ends when *cancel is set.
std::expected<HeadedImage, Failure> open_image_head(const std::string& path, HeadRules rules,
                                                    const std::atomic<bool>* cancel);

// Moves source to offset: seeks where it can, else reads forward; false when the image ended
// before offset.
IoResult<bool> move_to(ImageSource& source, std::uint64_t offset);

// Appends piece to last and keeps only the last TRAILER_SIZE bytes: read piece by piece, a
// stream ends with its trailer in last.
void keep_last(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> piece);

// The end of a stream: its size, and its last TRAILER_SIZE bytes.
struct StreamEnd {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> last;
};

// Reads source to its end, handing on_piece(offset, piece) every piece it reads.
template <class OnPiece>
IoResult<StreamEnd> read_to_end(ImageSource& source, OnPiece&& on_piece) {
    StreamEnd end;
    for (;;) {
        const std::uint64_t offset = source.position();
        auto piece = source.read(ImageSource::CAPACITY);
        if (!piece) {
            return std::unexpected(piece.error());
        }
        if (piece->empty()) {
            end.size = source.position();
            return end;
        }
        on_piece(offset, *piece);
        keep_last(end.last, *piece);
    }
}

// The refusal of output when it is the image being read, whatever kind of source that is.
Outcome refuse_writing_onto_image(const HeadedImage& image, const std::string& in_path,
                                  const std::string& output);

}  // namespace tolvane
