// SPDX-License-Identifier: MIT
// unpack: splits an update image into boot.bin, firmware.img and md5.bin. One sequence for
// every source: judge the head, plan the three pieces, refuse before writing what can be
// refused, write the pieces under temporary names, judge the layout once the size is known,
// and give all three their names together. A file read in place is judged before any byte
// is written and each piece is copied from its offset (inside the kernel where it can be);
// a stream is read once from its first byte to its last, each byte going to the pieces that
// hold it, and judged by the same rules when it ends.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/image_head.hpp"
#include "commands/unpack.hpp"
#include "copy/image_source.hpp"
#include "copy/stream_copy.hpp"
#include "files/output_checks.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "files/stream_source.hpp"
#include "format/image_layout.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// Only the last character is examined: on Windows "out/" becomes "out/\". An empty directory
// stays empty: the bare names are files of the current directory.
std::string with_separator(std::string directory) {
    if (!directory.empty() && directory.back() != PATH_SEPARATOR) {
        directory += PATH_SEPARATOR;
    }
    return directory;
}

// One output piece: where it lies in the image, and its file while it is written.
struct Piece {
    ImageRegion region;
    std::string path;
    std::optional<ReplacementFile> file;
    std::optional<BufferedWriter> writer;  // over file, which therefore stays where it is
    std::uint64_t written = 0;

    std::uint64_t end() const { return region.offset + region.size; }
};

class Unpacking {
  public:
    Unpacking(const std::string& in_path, SizeKnown known, Durability durability,
              CommandEvents& events)
        : in_path_(in_path), known_(known), durability_(durability), events_(events) {}

    Outcome open(Piece& piece) {
        events_.writing_file(piece.path, piece.region.size);
        // The pieces' names are the tool's: a symbolic link standing at one was planted
        // there, and is replaced rather than written through.
        auto out = ReplacementFile::create(piece.path, AtLink::replace, durability_);
        if (!out) {
            return failure(cannot_create(piece.path, out.error()));
        }
        piece.file.emplace(std::move(*out));
        piece.file->file().reserve(piece.region.size, known_);
        piece.writer.emplace(piece.file->file());
        return {};
    }

    Outcome close(Piece& piece) {
        if (auto flushed = piece.writer->flush(); !flushed) {
            return failure(cannot_write(piece.path, flushed.error()));
        }
        return {};
    }

    // Each piece copied from its offset.
    Outcome copy_in_place(ImageSource& source, std::span<Piece> pieces) {
        for (Piece& piece : pieces) {
            if (auto opened = open(piece); !opened) {
                return opened;
            }
            if (auto at = source.seek(piece.region.offset); !at) {
                return failure(cannot_read(in_path_, at.error()));
            }
            auto copied = source.copy_to(*piece.writer, piece.region.size, events_.observer());
            if (auto done = copy_outcome(copied, piece.region.size, in_path_, piece.path); !done) {
                return done;
            }
            if (auto closed = close(piece); !closed) {
                return closed;
            }
        }
        return {};
    }

    // The image read once in order, each run of bytes written to the pieces that hold it; the
    // bytes behind the OS image are kept as the trailer. Ends where the stream ends, or where
    // the trailer is already too long to be one. Returns the size read.
    std::expected<std::uint64_t, Failure> copy_in_order(ImageSource& source,
                                                        std::span<Piece, 2> pieces,
                                                        std::vector<std::uint8_t>& trailer) {
        const std::uint64_t os_end = pieces[1].end();
        const std::uint64_t probe_end = os_end + std::min(LONGEST_TRAILER + 1, UINT64_MAX - os_end);
        const std::uint64_t read_end = std::max(pieces[0].end(), probe_end);
        const std::uint64_t boundaries[] = {pieces[0].region.offset, pieces[0].end(),
                                            pieces[1].region.offset, os_end, read_end};
        PieceObserver* observer = events_.observer();
        std::uint64_t position = 0;
        for (;;) {
            for (Piece& piece : pieces) {
                if (!piece.file && piece.region.offset <= position) {
                    if (auto opened = open(piece); !opened) {
                        return std::unexpected(opened.error());
                    }
                }
            }
            if (position >= read_end) {
                break;
            }
            if (observer->cancelled()) {
                return stream_failure(StreamError{StreamError::Side::cancelled, {}}, in_path_,
                                      in_path_);
            }
            std::uint64_t next = read_end;
            for (const std::uint64_t boundary : boundaries) {
                if (boundary > position) {
                    next = std::min(next, boundary);
                }
            }
            // Inside one piece alone, the bytes go straight from the source into its file
            // (from a pipe, inside the kernel); the run ends where the next boundary is.
            // The bytes behind the OS image are kept as the trailer even where a piece holds
            // them too, so they go through the buffer.
            const bool keeps_trailer = position < probe_end && os_end < next;
            if (auto moved = keeps_trailer ? std::expected<std::uint64_t, Failure>(0)
                                           : move_inside_one_piece(source, pieces, position, next);
                !moved) {
                return std::unexpected(moved.error());
            } else if (*moved > 0) {
                position += *moved;
                continue;
            }
            auto run = source.read_some(static_cast<std::size_t>(
                std::min<std::uint64_t>(ImageSource::CAPACITY, next - position)));
            if (!run) {
                return failure(cannot_read(in_path_, run.error()));
            }
            if (run->empty()) {
                break;
            }
            const std::uint64_t end = position + run->size();
            const auto part = [&](std::uint64_t from, std::uint64_t to) {
                from = std::max(from, position);
                to = std::min(to, end);
                return from < to ? run->subspan(static_cast<std::size_t>(from - position),
                                                static_cast<std::size_t>(to - from))
                                 : std::span<const std::uint8_t>();
            };
            for (Piece& piece : pieces) {
                const auto bytes = part(piece.region.offset, piece.end());
                if (bytes.empty()) {
                    continue;
                }
                if (auto written = piece.writer->write(bytes); !written) {
                    return failure(cannot_write(piece.path, written.error()));
                }
                piece.written += bytes.size();
                observer->advanced(piece.written);
                // A piece that is complete goes to its file at once: a full disk is found
                // while the stream still runs, and names the piece it stopped.
                if (piece.written == piece.region.size) {
                    if (auto closed = close(piece); !closed) {
                        return std::unexpected(closed.error());
                    }
                }
            }
            const auto kept = part(os_end, probe_end);
            trailer.insert(trailer.end(), kept.begin(), kept.end());
            position = end;
            if (trailer.size() > LONGEST_TRAILER) {
                return failure("size in invalid", Cause::not_an_image);
            }
        }
        // An empty piece that lies at the very end is opened only here.
        for (Piece& piece : pieces) {
            if (!piece.file) {
                if (auto opened = open(piece); !opened) {
                    return std::unexpected(opened.error());
                }
            }
        }
        return position;
    }

  private:
    // Moves the bytes from position to next into the one piece that holds them all; returns
    // how many moved (0: none, they belong to two pieces or to none). Ends early only where
    // the stream ends. A pipe's bytes go on as they arrive, not a buffer at a time.
    std::expected<std::uint64_t, Failure> move_inside_one_piece(ImageSource& source,
                                                                std::span<Piece, 2> pieces,
                                                                std::uint64_t position,
                                                                std::uint64_t next) {
        Piece* holder = nullptr;
        for (Piece& piece : pieces) {
            if (piece.region.offset >= next || position >= piece.end()) {
                continue;
            }
            const bool holds = piece.region.offset <= position && next <= piece.end();
            if (holder != nullptr || !holds || !piece.file) {
                return 0;  // the bytes belong to two pieces, or to part of one
            }
            holder = &piece;
        }
        if (holder == nullptr) {
            return 0;
        }
        if (auto flushed = holder->writer->flush(); !flushed) {
            return failure(cannot_write(holder->path, flushed.error()));
        }
        ProgressAfter observer(*events_.observer(), holder->written);
        auto moved = source.copy_to_file(holder->file->file(), next - position, &observer);
        if (!moved) {
            return stream_failure(moved.error(), in_path_, holder->path);
        }
        holder->written += *moved;
        if (holder->written == holder->region.size) {
            if (auto closed = close(*holder); !closed) {
                return std::unexpected(closed.error());
            }
        }
        return *moved;
    }

    const std::string& in_path_;
    SizeKnown known_;
    Durability durability_;
    CommandEvents& events_;
};

}  // namespace

UnpackResult unpack_piece_paths(const std::string& directory) {
    const std::string folder = with_separator(resolved_drive_relative(directory));
    return {folder + "boot.bin", folder + "firmware.img", folder + "md5.bin"};
}

Outcome run_unpack(const UnpackOptions& options, const EventSink& sink, UnpackResult* result) {
    const std::string& in_path = options.update_image;
    CommandEvents events(Command::unpack, sink, options);
    // A missing image is named before a missing output directory.
    if (in_path != STANDARD_STREAM && !path_exists(in_path)) {
        return failure(in_path + " is not exist.", Cause::not_found);
    }
    if (!path_exists(options.output)) {
        return failure(options.output + " is not exist", Cause::not_found);
    }
    if (!is_directory(options.output)) {
        return failure(options.output + " is not a directory", Cause::not_a_directory);
    }
    const std::string out_dir = with_separator(resolved_drive_relative(options.output));
    // The directory as the pieces reach it: Windows drops trailing spaces and dots from the
    // last part of a path ("od " is od) but not from a part before a separator, so no piece
    // reaches "od \boot.bin" through the od that "od " found.
    if (!is_directory(out_dir)) {
        return failure(options.output + " is not exist", Cause::not_found);
    }
    auto image = open_image_head(in_path, HeadRules::pieces, events.cancel_flag());
    if (!image) {
        return std::unexpected(image.error());
    }
    const UpdateHead& head = image->head;
    ImageSource& source = *image->source;
    std::array<Piece, 3> pieces;
    pieces[0].region = {head.loader_offset, head.loader_size};
    const UnpackResult paths = unpack_piece_paths(options.output);
    pieces[0].path = paths.loader;
    pieces[1].region = image->os_image;
    pieces[1].path = paths.os_image;
    pieces[2].region = image->trailer.value_or(ImageRegion{0, TRAILER_SIZE});
    pieces[2].path = paths.trailer;
    for (const Piece& piece : pieces) {
        if (auto refused = refuse_writing_onto_image(*image, in_path, piece.path); !refused) {
            return refused;
        }
        // A piece that cannot be replaced stops the run before any piece is written.
        if (auto replaceable = check_replaceable(piece.path); !replaceable) {
            return failure(cannot_create(piece.path, replaceable.error()));
        }
    }
    const PlannedOutput planned[] = {
        {pieces[0].path, pieces[0].region.size, AtLink::replace},
        {pieces[1].path, pieces[1].region.size, AtLink::replace},
        {pieces[2].path, pieces[2].region.size, AtLink::replace},
    };
    if (auto room = check_outputs(planned); !room) {
        return failure(refusal_line(planned[room.error().index].path, room.error()));
    }

    // All three pieces are written before any takes its name, so that a failure or an
    // interrupt leaves the directory as it was.
    Unpacking unpacking(in_path, image->size ? SizeKnown::yes : SizeKnown::no,
                        options.sync ? Durability::synced : Durability::rename, events);
    if (image->size && source.seekable()) {
        if (auto copied = unpacking.copy_in_place(source, pieces); !copied) {
            return copied;
        }
    } else {
        std::vector<std::uint8_t> trailer;
        auto read = unpacking.copy_in_order(source, std::span(pieces).first<2>(), trailer);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (auto refused = layout_refusal(head, *read, in_path)) {
            return failure(*refused, Cause::not_an_image);
        }
        for (Piece& piece : std::span(pieces).first<2>()) {
            if (auto closed = unpacking.close(piece); !closed) {
                return closed;
            }
        }
        Piece& md5 = pieces[2];
        md5.region = {pieces[1].end(), trailer.size()};
        if (auto made = unpacking.open(md5); !made) {
            return made;
        }
        if (auto written = md5.writer->write(trailer); !written) {
            return failure(cannot_write(md5.path, written.error()));
        }
        if (auto closed = unpacking.close(md5); !closed) {
            return closed;
        }
    }
    if (auto going_on = unless_cancelled(events); !going_on) {
        return going_on;
    }
    std::array<ReplacementFile*, 3> named{};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        named[i] = &*pieces[i].file;
    }
    if (auto committed = commit_together(named); !committed) {
        const std::string paths[] = {pieces[0].path, pieces[1].path, pieces[2].path};
        return failure(commit_failure_line(paths, committed.error()));
    }
    if (result != nullptr) {
        *result = {pieces[0].path, pieces[1].path, pieces[2].path};
    }
    events.ok(in_path);
    return {};
}

}  // namespace tolvane
