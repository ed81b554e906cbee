// SPDX-License-Identifier: MIT
// extract: one piece of an update image, judged as unpack judges the image before any byte is
// written: the tag and the head at once, the whole layout when the size is known. From a file
// only the piece's region is copied (inside the kernel where it can be); a stream is read only
// as far as the piece ends, and for the trailer to its end, which is judged then.
#include "commands/extract.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "commands/command.hpp"
#include "commands/image_head.hpp"
#include "commands/image_sink.hpp"
#include "commands/own_digest.hpp"
#include "copy/image_source.hpp"
#include "files/output_checks.hpp"
#include "files/replacement_file.hpp"
#include "files/stream_source.hpp"
#include "format/image_layout.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

// The piece as the lines word it ("in the OS image"), not as the word that chooses it.
const char* piece_in_words(ImagePiece piece) {
    switch (piece) {
        case ImagePiece::loader:
            return "loader";
        case ImagePiece::os_image:
            return "OS image";
        case ImagePiece::trailer:
            break;
    }
    return "trailer";
}

// Where the piece goes: a replacement of the output file, or standard output.
class PieceOutput {
  public:
    static std::expected<PieceOutput, Failure> open(const std::string& path, std::uint64_t size,
                                                    SizeKnown known, Durability durability) {
        PieceOutput out;
        out.path_ = path;
        if (path == STANDARD_STREAM) {
            auto opened = open_standard_output();
            if (!opened) {
                return failure(cannot_write(path, opened.error()));
            }
            out.standard_output_ = std::move(*opened);
            return out;
        }
        auto replacement = ReplacementFile::create(path, AtLink::follow, durability);
        if (!replacement) {
            return failure(cannot_create(path, replacement.error()));
        }
        out.replacement_.emplace(std::move(*replacement));
        out.replacement_->file().reserve(size, known);
        return out;
    }

    // Made on first use, not in open(), because the object is still moved on its way out of there
    // and the writer is over a File inside it. Once this has been called, the PieceOutput must not
    // be moved.
    BufferedWriter& writer() {
        if (!writer_) {
            writer_.emplace(replacement_ ? replacement_->file() : standard_output_);
        }
        return *writer_;
    }

    // The flush comes first, since bytes still in the writer's buffer would otherwise be absent
    // from the file that commit() puts in place. For standard output the close is checked too,
    // because a write error can surface as late as that.
    Outcome finish() {
        if (auto flushed = writer().flush(); !flushed) {
            return failure(cannot_write(path_, flushed.error()));
        }
        if (replacement_) {
            if (auto committed = replacement_->commit(); !committed) {
                return failure(commit_failure_line(std::span(&path_, 1), committed.error()));
            }
            return {};
        }
        if (auto closed = standard_output_.close(); !closed) {
            return failure(cannot_write(path_, closed.error()));
        }
        return {};
    }

  private:
    PieceOutput() = default;
    std::string path_;
    std::optional<ReplacementFile> replacement_;
    File standard_output_;
    std::optional<BufferedWriter> writer_;  // over the file, which therefore stays put
};

}  // namespace

Outcome run_extract(const ExtractOptions& options, const EventSink& sink, ExtractResult* result) {
    const std::string& in_path = options.update_image;
    CommandEvents events(Command::extract, sink, options);
    const bool to_standard_output = options.output == STANDARD_STREAM;
    auto image = open_image_head_for_output(in_path, options.output, options.force,
                                            "a piece of an update image", HeadRules::pieces,
                                            events.cancel_flag());
    if (!image) {
        return std::unexpected(image.error());
    }
    const UpdateHead& head = image->head;
    ImageSource& source = *image->source;
    const std::uint64_t os_end = image->os_image.offset + image->os_image.size;
    std::optional<ImageRegion> region;
    switch (options.piece) {
        case ImagePiece::loader:
            region = ImageRegion{head.loader_offset, head.loader_size};
            break;
        case ImagePiece::os_image:
            region = image->os_image;
            break;
        case ImagePiece::trailer:
            region = image->trailer;  // known once the size is
            break;
    }
    if (!to_standard_output) {
        if (auto refused = refuse_writing_onto_image(*image, in_path, options.output); !refused) {
            return refused;
        }
        // A trailer from a stream is at most the longest one.
        const PlannedOutput planned[] = {{options.output, region ? region->size : LONGEST_TRAILER}};
        if (auto room = check_outputs(planned); !room) {
            return failure(refusal_line(options.output, room.error()));
        }
    }

    // From a stream the trailer is what follows the OS image, judged when the stream ends.
    // The whole image is read then, and its own digest judged on the way.
    std::vector<std::uint8_t> trailer;
    if (!region) {
        std::unique_ptr<OwnDigest> own_digest;
        if (!options.accept_mismatch) {
            own_digest = OwnDigest::follow(source, os_end);
        }
        auto reached = move_to(source, os_end);
        if (!reached) {
            return failure(cannot_read(in_path, reached.error()));
        }
        while (*reached) {
            auto run = source.read(static_cast<std::size_t>(LONGEST_TRAILER + 1 - trailer.size()));
            if (!run) {
                return failure(cannot_read(in_path, run.error()));
            }
            if (run->empty()) {
                break;
            }
            trailer.insert(trailer.end(), run->begin(), run->end());
            if (trailer.size() > LONGEST_TRAILER) {
                return failure("size in invalid", Cause::not_an_image);
            }
        }
        if (auto refused = layout_refusal(head, source.position(), in_path)) {
            return failure(*refused, Cause::not_an_image);
        }
        if (own_digest) {
            if (auto judged = own_digest->judge(trailer, in_path,
                                                "--accept_mismatch extracts from it all the same");
                !judged) {
                return judged;
            }
        }
        region = ImageRegion{os_end, trailer.size()};
    }

    auto out = PieceOutput::open(options.output, region->size,
                                 image->size ? SizeKnown::yes : SizeKnown::no,
                                 options.sync ? Durability::synced : Durability::rename);
    if (!out) {
        return std::unexpected(out.error());
    }
    events.writing_file(options.output, region->size);
    if (!image->size && options.piece == ImagePiece::trailer) {
        if (auto written = out->writer().write(trailer); !written) {
            return failure(cannot_write(options.output, written.error()));
        }
    } else {
        if (auto reached = move_to(source, region->offset); !reached) {
            return failure(cannot_read(in_path, reached.error()));
        }
        auto copied = source.copy_to(out->writer(), region->size, events.observer());
        if (!copied) {
            return stream_failure(copied.error(), in_path, options.output);
        }
        if (*copied != region->size) {
            // A stream that ended inside the piece: the line unpack gives for its size.
            const std::uint64_t ended = source.position();
            if (auto refused = layout_refusal(head, ended, in_path)) {
                return failure(*refused, Cause::not_an_image);
            }
            return failure(ended_early_line(in_path, piece_in_words(options.piece), ended,
                                            region->offset + region->size));
        }
    }
    if (auto going_on = unless_cancelled(events); !going_on) {
        return going_on;
    }
    if (auto finished = out->finish(); !finished) {
        return finished;
    }
    if (result != nullptr) {
        *result = {options.output, region->size};
    }
    events.ok(options.output);
    return {};
}

}  // namespace tolvane
