// unpack: checks an update image and splits it into boot.bin, firmware.img and md5.bin.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "commands/unpack.hpp"
#include "copy/stream_copy.hpp"
#include "files/file.hpp"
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

// Only the last character is examined: on Windows "out/" becomes "out/\".
std::string with_separator(std::string directory) {
    if (directory.empty() || directory.back() != PATH_SEPARATOR) {
        directory += PATH_SEPARATOR;
    }
    return directory;
}

// Writes one piece under its temporary name; it gets its own name only with the others.
std::expected<ReplacementFile, Failure> write_piece(BufferedReader& in, const std::string& in_path,
                                                    const ImageRegion& region,
                                                    const std::string& out_path,
                                                    Durability durability, CommandEvents& events) {
    events.writing_file(out_path, region.size);
    // The pieces' names are the tool's: a symbolic link standing at one was planted there, and
    // is replaced rather than written through.
    auto out = ReplacementFile::create(out_path, AtLink::replace, durability);
    if (!out) {
        return failure(cannot_create(out_path, out.error()));
    }
    if (auto at = in.seek(region.offset); !at) {
        return failure(cannot_read(in_path, at.error()));
    }
    BufferedWriter writer(out->file());
    if (auto copied = copy_exactly(writer, in, region.size, events, in_path, out_path); !copied) {
        return std::unexpected(copied.error());
    }
    if (auto flushed = writer.flush(); !flushed) {
        return failure(cannot_write(out_path, flushed.error()));
    }
    return std::move(*out);
}

}  // namespace

std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed) {
    UnpackOptions options;
    options.update_image = *parsed["update_image"];
    options.output = *parsed["output"];
    options.sync = parsed.has("sync");
    return options;
}

Outcome run_unpack(const UnpackOptions& options, const EventSink& sink, UnpackResult* result) {
    const std::string& in_path = options.update_image;
    CommandEvents events(Command::unpack, sink, options.cancel);
    events.start();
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
    const std::string boot_path = out_dir + "boot.bin";
    const std::string firmware_path = out_dir + "firmware.img";
    const std::string md5_path = out_dir + "md5.bin";

    if (in_path != STANDARD_STREAM && is_directory(in_path)) {
        if (auto refused = open_input(in_path); !refused) {
            return std::unexpected(refused.error());
        }
    }
    auto source = open_image_source(in_path);
    if (!source) {
        return failure(cannot_read(in_path, source.error()));
    }
    if (!source->in_place) {
        auto stream = StreamReader::open(std::move(*source));
        if (!stream) {
            return failure(cannot_read(in_path, stream.error()));
        }
        if (auto done =
                unpack_stream(*stream, in_path, {boot_path, firmware_path, md5_path},
                              options.sync ? Durability::synced : Durability::rename, events);
            !done) {
            return done;
        }
        if (result != nullptr) {
            *result = {boot_path, firmware_path, md5_path};
        }
        return {};
    }
    File* in_file = &source->file;
    std::array<std::uint8_t, HEAD_SIZE> head_bytes{};
    auto got = in_file->read(head_bytes);
    if (!got) {
        return failure(cannot_read(in_path, got.error()));
    }
    const UpdateHead head = decode_head(head_bytes);
    const std::string wrong_tag_line = "tag is wrong in the " + in_path;
    if (*got < HEAD_SIZE) {
        return failure(wrong_tag_line, Cause::not_an_image);
    }
    auto file_size = in_file->size();
    if (!file_size) {
        return failure(cannot_read(in_path, file_size.error()));
    }
    const auto layout = image_layout(head, *file_size);
    if (!layout) {
        switch (layout.error().front()) {
            case LayoutFault::wrong_tag:
                return failure(wrong_tag_line, Cause::not_an_image);
            case LayoutFault::wrong_trailer_length:
                return failure("size in invalid", Cause::not_an_image);
            case LayoutFault::loader_past_end:
                break;
        }
        return failure("loader of " + in_path + " runs past its end: offset " +
                           std::to_string(head.loader_offset) + " + size " +
                           std::to_string(head.loader_size) + " > " + std::to_string(*file_size) +
                           " bytes",
                       Cause::not_an_image);
    }
    for (const std::string* out_path : {&boot_path, &firmware_path, &md5_path}) {
        if (same_file(*out_path, in_path)) {
            return failure("refusing to write " + *out_path + ": it is the update image " + in_path,
                           Cause::same_file);
        }
        // A piece that cannot be replaced stops the run before any piece is written.
        if (auto replaceable = check_replaceable(*out_path); !replaceable) {
            return failure(cannot_create(*out_path, replaceable.error()));
        }
    }

    const PlannedOutput planned[] = {
        {boot_path, layout->loader.size, AtLink::replace},
        {firmware_path, layout->os_image.size, AtLink::replace},
        {md5_path, layout->trailer.size, AtLink::replace},
    };
    if (auto room = check_outputs(planned); !room) {
        return failure(refusal_line(planned[room.error().index].path, room.error()));
    }
    BufferedReader in(*in_file);
    const std::pair<const ImageRegion&, const std::string&> pieces[] = {
        {layout->loader, boot_path},
        {layout->os_image, firmware_path},
        {layout->trailer, md5_path},
    };
    // All three pieces are written before any takes its name, so that a failure or an
    // interrupt leaves the directory as it was.
    std::vector<ReplacementFile> written;
    written.reserve(std::size(pieces));
    for (const auto& [region, out_path] : pieces) {
        auto piece = write_piece(in, in_path, region, out_path,
                                 options.sync ? Durability::synced : Durability::rename, events);
        if (!piece) {
            return std::unexpected(piece.error());
        }
        written.push_back(std::move(*piece));
    }
    std::vector<ReplacementFile*> named;
    for (ReplacementFile& piece : written) {
        named.push_back(&piece);
    }
    if (auto committed = commit_together(named); !committed) {
        const std::string paths[] = {boot_path, firmware_path, md5_path};
        return failure(commit_failure_line(paths, committed.error()));
    }
    in_file->close();
    if (result != nullptr) {
        *result = {boot_path, firmware_path, md5_path};
    }
    events.ok(in_path);
    return {};
}

}  // namespace tolvane
