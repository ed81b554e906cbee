// unpack from a stream: the pieces are read in the order they lie in the image, each into a
// temporary file, and all three get their names only when the trailer has arrived and the
// stream has ended right behind it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/unpack.hpp"
#include "copy/stream_copy.hpp"
#include "files/output_checks.hpp"
#include "files/replacement_file.hpp"
#include "files/stream_source.hpp"
#include "format/bytes.hpp"
#include "format/image_layout.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

// The longest valid trailer and one byte more, to see that nothing follows it.
constexpr std::size_t TRAILER_PROBE = 288 + 1;

struct StreamPiece {
    ImageRegion region;
    std::string_view name;
    const std::string& out_path;
};

// Reads and drops count bytes; returns how many there were.
IoResult<std::uint64_t> skip(StreamReader& in, std::uint64_t count) {
    std::uint64_t skipped = 0;
    while (skipped < count) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - skipped, StreamReader::CAPACITY));
        auto piece = in.read_some(want);
        if (!piece) {
            return std::unexpected(piece.error());
        }
        if (piece->empty()) {
            break;
        }
        skipped += piece->size();
    }
    return skipped;
}

// Copies up to count bytes and stops where the stream ends: a head may announce far more than
// any stream holds.
StreamResult<std::uint64_t> copy_until_end(File& out, StreamReader& in, std::uint64_t count,
                                           PieceObserver* observer) {
    bool cancelled = false;
    auto copied = in.copy_to(out, count, [&](std::uint64_t done) {
        if (observer != nullptr) {
            if (done > 0) {
                observer->advanced(done);
            }
            cancelled = observer->cancelled();
        }
        return !cancelled;
    });
    if (!copied) {
        const auto side =
            copied.error().writing ? StreamError::Side::write : StreamError::Side::read;
        return std::unexpected(StreamError{side, copied.error().error, copied.error().done});
    }
    if (cancelled) {
        return std::unexpected(StreamError{StreamError::Side::cancelled, {}, *copied});
    }
    if (observer != nullptr) {
        observer->advanced(*copied);
    }
    return *copied;
}

}  // namespace

Outcome unpack_stream(StreamReader& in, const std::string& in_path,
                      const std::array<std::string, 3>& out_paths, Durability durability,
                      CommandEvents& events) {
    const auto read_failure = [&](const std::error_code& error) {
        return failure(cannot_read(in_path, error));
    };
    const std::string wrong_tag_line = "tag is wrong in the " + in_path;
    auto head_piece = in.read(HEAD_SIZE);
    if (!head_piece) {
        return read_failure(head_piece.error());
    }
    if (head_piece->size() < HEAD_SIZE) {
        if (head_piece->size() >= 4 && get_u32le(*head_piece, 0) != UPDATE_TAG) {
            return failure(wrong_tag_line, Cause::not_an_image);
        }
        return failure(ended_early_line(in_path, "head", head_piece->size(), HEAD_SIZE));
    }
    const UpdateHead head =
        decode_head(std::span<const std::uint8_t, HEAD_SIZE>(head_piece->data(), HEAD_SIZE));
    if (head.tag != UPDATE_TAG) {
        return failure(wrong_tag_line, Cause::not_an_image);
    }
    const StreamPiece pieces[] = {
        {{head.loader_offset, head.loader_size}, "loader", out_paths[0]},
        {{head.os_image_offset, size_in_file(head, decode_reserved(head))},
         "OS image",
         out_paths[1]},
    };
    if (pieces[1].region.size > UINT64_MAX - pieces[1].region.offset) {
        // no stream, and no file, can be that long
        return failure("size in invalid", Cause::not_an_image);
    }
    if (pieces[0].region.offset < HEAD_SIZE ||
        pieces[1].region.offset < pieces[0].region.offset + pieces[0].region.size) {
        return failure(
            in_path +
                " cannot be unpacked as a stream: its loader and OS image overlap or are "
                "out of order; unpack it from a regular file",
            Cause::not_an_image);
    }

    // The head gives the sizes, as far as the stream bears them out: the same refusals before
    // writing as for a file (a directory that takes no names, too little room).
    const PlannedOutput planned[] = {
        {out_paths[0], pieces[0].region.size, AtLink::replace},
        {out_paths[1], pieces[1].region.size, AtLink::replace},
        {out_paths[2], TRAILER_SIZE, AtLink::replace},
    };
    if (auto room = check_outputs(planned); !room) {
        return failure(refusal_line(planned[room.error().index].path, room.error()));
    }

    std::vector<ReplacementFile> outputs;
    outputs.reserve(3);
    std::uint64_t position = HEAD_SIZE;
    for (const StreamPiece& piece : pieces) {
        auto skipped = skip(in, piece.region.offset - position);
        if (!skipped) {
            return read_failure(skipped.error());
        }
        position += *skipped;
        if (position < piece.region.offset) {
            return failure(ended_early_line(in_path, piece.name, position, piece.region.offset));
        }
        events.writing_file(piece.out_path, piece.region.size);
        auto out = ReplacementFile::create(piece.out_path, AtLink::replace, durability);
        if (!out) {
            return failure(cannot_create(piece.out_path, out.error()));
        }
        auto copied = copy_until_end(out->file(), in, piece.region.size, events.observer());
        if (!copied) {
            return stream_failure(copied.error(), in_path, piece.out_path);
        }
        position += *copied;
        const std::uint64_t end = piece.region.offset + piece.region.size;
        if (position < end) {
            return failure(ended_early_line(in_path, piece.name, position, end));
        }
        outputs.push_back(std::move(*out));
    }

    auto trailer = in.read(TRAILER_PROBE);
    if (!trailer) {
        return read_failure(trailer.error());
    }
    if (!is_valid_trailer_length(static_cast<std::int64_t>(trailer->size()))) {
        return failure("size in invalid", Cause::not_an_image);
    }
    const std::string& md5_path = out_paths[2];
    events.writing_file(md5_path, trailer->size());
    auto out = ReplacementFile::create(md5_path, AtLink::replace, durability);
    if (!out) {
        return failure(cannot_create(md5_path, out.error()));
    }
    if (auto written = out->file().write_all(*trailer); !written) {
        return failure(cannot_write(md5_path, written.error()));
    }
    outputs.push_back(std::move(*out));

    // The whole image has arrived and the stream ended right behind its trailer.
    std::vector<ReplacementFile*> named;
    for (ReplacementFile& output : outputs) {
        named.push_back(&output);
    }
    if (auto committed = commit_together(named); !committed) {
        return failure(commit_failure_line(out_paths, committed.error()));
    }
    events.ok(in_path);
    return {};
}

}  // namespace tolvane
