// SPDX-License-Identifier: MIT
// repack: an image again with head fields changed and everything else kept, in one pass. The
// result is what unpack and then pack with the image's own pack options (info --pack_args)
// and the changes write: the same head rules, the same refusals, the loader and the OS image
// copied as they are and a trailer digested over the new bytes. A file read in place is
// judged before any byte is written; a stream is judged by what needs no end at once and by
// the rest when it ends, before the image takes its name.
#include "commands/repack.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "commands/image_check.hpp"
#include "commands/image_head.hpp"
#include "commands/image_sink.hpp"
#include "commands/info.hpp"
#include "commands/own_digest.hpp"
#include "copy/shared_extents.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/chip_code.hpp"
#include "format/pack_args.hpp"
#include "format/update_head.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

// Up to count bytes of the image from offset: a source in place is read there, a stream is
// read forward to it.
IoResult<std::vector<std::uint8_t>> bytes_at(ImageSource& source, std::uint64_t offset,
                                             std::size_t count) {
    auto reached = move_to(source, offset);
    if (!reached) {
        return std::unexpected(reached.error());
    }
    if (!*reached) {
        return std::vector<std::uint8_t>{};
    }
    auto got = source.peek(count);
    if (!got) {
        return std::unexpected(got.error());
    }
    return std::vector<std::uint8_t>(got->begin(), got->end());
}

// The first bytes of the OS image of the image at path, read by opening it again: for a
// compressed file whose new chip reads the version elsewhere than its old one, as the head
// is written before the OS image arrives. A stream cannot be read twice.
std::expected<std::vector<std::uint8_t>, Failure> os_image_start_again(const std::string& path,
                                                                       std::uint64_t offset,
                                                                       std::size_t count) {
    std::error_code error;
    if (path == STANDARD_STREAM || !std::filesystem::is_regular_file(to_fs_path(path), error)) {
        return failure(
            "repack cannot give an image read from a stream a chip of the other class: the "
            "version is read from the OS image before the head is written; repack a file",
            Cause::invalid_argument);
    }
    auto again = open_image(path);
    if (!again) {
        return failure(unreadable_line(path, again.error()));
    }
    auto start = bytes_at(**again, offset, count);
    if (!start) {
        return failure(cannot_read(path, start.error()));
    }
    return std::move(*start);
}

}  // namespace

Outcome run_repack(const RepackOptions& options, const EventSink& sink, PackResult* result) {
    const std::string& in_path = options.update_image;
    CommandEvents events(Command::repack, sink, options);
    auto opened =
        open_image_head_for_output(in_path, options.output, options.force, "an update image",
                                   HeadRules::rebuild, events.cancel_flag());
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const UpdateHead& head = opened->head;
    ImageSource& source = *opened->source;
    const std::uint64_t os_offset = opened->os_image.offset;
    const std::uint64_t os_size = opened->os_image.size;
    // Enough of the OS image for either probe, never past its end.
    const std::size_t probed =
        static_cast<std::size_t>(std::min<std::uint64_t>(SECTOR_SIZE, os_size));
    const std::string trailer_digits(TRAILER_SIZE, '0');
    const auto refusal = [&](const PackArgsRefusal& refused) {
        return failure(no_rebuild_line(in_path, refused.field + " " + refused.reason),
                       Cause::not_an_image);
    };

    // The image's own digest is checked on the way, unless it is to be resealed whatever it
    // holds.
    // For a file, the check reads it at its own pace: it judged the bytes copied only if the
    // file did not change meanwhile, which its change time tells (see doc/repack.md).
    std::unique_ptr<OwnDigest> own_digest;
    std::optional<ChangeStamp> input_before;
    if (!options.accept_mismatch) {
        if (const File* file = source.file_in_place(); file != nullptr && CHANGE_STAMPS) {
            input_before = change_stamp(*file);
        }
        own_digest = OwnDigest::follow(source, os_offset + os_size);
    }
    const std::string reseal = RESEAL_REMEDY;

    // What the image's own pack options are, from a file before writing; from a stream as far
    // as they need no end, the image assumed to end where its head says.
    std::vector<std::uint8_t> os_image_start;
    std::vector<std::uint8_t> stored_trailer;
    std::vector<std::uint8_t> old_head;  // a file's, as it was read
    RebuiltImage image;
    image.head = head;
    if (source.seekable()) {
        auto start = bytes_at(source, os_offset, probed);
        if (!start) {
            return failure(cannot_read(in_path, start.error()));
        }
        os_image_start = std::move(*start);
        image.file_size = *opened->size;
        image.os_image_start = os_image_start;
        std::vector<std::uint8_t> last;
        if (image.file_size >= TRAILER_SIZE) {
            auto read = bytes_at(source, image.file_size - TRAILER_SIZE, TRAILER_SIZE);
            if (!read) {
                return failure(cannot_read(in_path, read.error()));
            }
            last = std::move(*read);
        }
        image.trailer = last;
        stored_trailer = last;
        auto head_bytes = bytes_at(source, 0, HEAD_SIZE);
        if (!head_bytes) {
            return failure(cannot_read(in_path, head_bytes.error()));
        }
        old_head = std::move(*head_bytes);
        auto args = pack_args_of(image);
        if (!args) {
            return refusal(args.error());
        }
        if (auto at = source.seek(HEAD_SIZE); !at) {
            return failure(cannot_read(in_path, at.error()));
        }
    } else {
        const bool fits = os_size <= UINT64_MAX - os_offset - TRAILER_SIZE;
        image.file_size = fits ? os_offset + os_size + TRAILER_SIZE : UINT64_MAX;
        image.trailer = std::span(reinterpret_cast<const std::uint8_t*>(trailer_digits.data()),
                                  trailer_digits.size());
        if (auto args = pack_args_of(image); !args && !needs_the_end(args.error())) {
            return refusal(args.error());
        }
        if (auto skipped = source.read(HEAD_SIZE); !skipped) {
            return failure(cannot_read(in_path, skipped.error()));
        }
    }

    // The changes, refused as pack refuses them.
    const auto old_chip = static_cast<ChipCode>(head.chip);
    ChipCode chip = old_chip;
    if (options.chip) {
        const auto code = convert_chip(std::span(&*options.chip, 1));
        if (!code) {
            return failure(invalid_chip_line(*options.chip), Cause::invalid_argument);
        }
        chip = *code;
    }
    std::uint32_t version = head.version;
    if (is_flax_chip(chip) != is_flax_chip(old_chip)) {
        if (!source.seekable()) {
            auto start = os_image_start_again(in_path, os_offset, probed);
            if (!start) {
                return std::unexpected(start.error());
            }
            os_image_start = std::move(*start);
        }
        const auto probed_version = version_from_header(os_image_start, chip);
        if (!probed_version) {
            return failure(
                no_version_line(*options.chip, chip, os_image_start, "the OS image in " + in_path));
        }
        version = *probed_version;
    }
    const HeadValues values{
        .version = version,
        .release_time = options.release_time.value_or(head.release_time),
        .chip = static_cast<std::int32_t>(chip),
        .loader_size = head.loader_size,
        .os_image_size = os_size,
        .non_android_os = options.non_android_os.value_or(decode_reserved(head).os_type == 0),
    };
    const auto new_head = encode_head(make_update_head(values));

    // One sequence whatever the source and the output: the head, the loader and the OS image
    // as they are, the trailer.
    const auto& reading = source.identity();
    auto out = ImageSink::open(options.output, new_head, head.loader_size + os_size,
                               opened->size ? SizeKnown::yes : SizeKnown::no,
                               options.sync ? Durability::synced : Durability::rename, events,
                               reading ? &*reading : nullptr);
    if (!out) {
        return std::unexpected(out.error());
    }
    // One step for the loader and the OS image, whether they come in one copy or in two.
    events.writing_file(in_path, head.loader_size + os_size);
    if (source.seekable()) {
        auto copied =
            out->copy_from(source, head.loader_size + os_size, events.observer(), in_path);
        if (!copied) {
            return std::unexpected(copied.error());
        }
        if (*copied != head.loader_size + os_size) {
            return failure(short_source_line(in_path, HEAD_SIZE + *copied, os_offset + os_size));
        }
    } else {
        auto loader = out->copy_from(source, head.loader_size, events.observer(), in_path);
        if (!loader) {
            return std::unexpected(loader.error());
        }
        if (*loader == head.loader_size) {
            auto start = source.peek(probed);
            if (!start) {
                return failure(cannot_read(in_path, start.error()));
            }
            os_image_start.assign(start->begin(), start->end());
            ProgressAfter after_loader(*events.observer(), head.loader_size);
            if (auto os = out->copy_from(source, os_size, &after_loader, in_path); !os) {
                return std::unexpected(os.error());
            }
        }
        auto end = read_to_end(source, [](std::uint64_t, std::span<const std::uint8_t>) {});
        if (!end) {
            return failure(cannot_read(in_path, end.error()));
        }
        // The rest of the checks, now that the image's end is known.
        image.file_size = end->size;
        image.trailer = end->size >= TRAILER_SIZE ? std::span<const std::uint8_t>(end->last)
                                                  : std::span<const std::uint8_t>();
        image.os_image_start = os_image_start;
        if (auto args = pack_args_of(image); !args) {
            return refusal(args.error());
        }
        stored_trailer = end->last;
    }
    if (own_digest) {
        // An input that changed during the run: the new file's own bytes after the head,
        // behind the old head, must have the digest the old trailer holds.
        std::optional<std::string> again;
        if (input_before && !unchanged_since(*source.file_in_place(), *input_before)) {
            auto digested = out->digest_after(old_head);
            if (!digested) {
                return std::unexpected(digested.error());
            }
            again = std::move(*digested);
        }
        if (again) {
            if (!digest_matches(*again, stored_trailer)) {
                return failure(mismatch_line(in_path, reseal));
            }
        } else if (auto judged = own_digest->judge(stored_trailer, in_path, reseal); !judged) {
            return judged;
        }
    }
    return out->finish(events, result);
}

}  // namespace tolvane
