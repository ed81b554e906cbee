// SPDX-License-Identifier: MIT
// pack: joins a loader and an OS image behind the update head and ends the file with the MD5
// of everything before the trailer, read back from the file written, or digested as written
// when the image goes to standard output.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "commands/command.hpp"
#include "commands/image_sink.hpp"
#include "commands/pack.hpp"
#include "commands/version_file.hpp"
#include "files/file.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/chip_code.hpp"
#include "format/release_time.hpp"
#include "format/update_head.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

ReleaseTime local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
#if defined(_WIN32)
    localtime_s(&fields, &now);
#else
    localtime_r(&now, &fields);
#endif
    return {static_cast<std::uint16_t>(fields.tm_year + 1900),
            static_cast<std::uint8_t>(fields.tm_mon + 1),
            static_cast<std::uint8_t>(fields.tm_mday),
            static_cast<std::uint8_t>(fields.tm_hour),
            static_cast<std::uint8_t>(fields.tm_min),
            static_cast<std::uint8_t>(fields.tm_sec)};
}

// The packing time: the time given in the options, else the local clock. The command line
// fills the options from --release_time, else from SOURCE_DATE_EPOCH (cli/command_mains.cpp):
// the environment is the program's to read, not the library's.
ReleaseTime release_time_for(const PackOptions& options) {
    return options.release_time ? *options.release_time : local_time_now();
}

// The sizes of the inputs go into the head before any byte is written, so they are read from
// regular files only.
const char* const REGULAR_INPUTS_ONLY =
    "pack reads its inputs from regular files, as their sizes go into the head before any byte "
    "is written";

// A pipe, a device or a socket: found before opening, which for a named pipe would wait for a
// writer.
bool names_a_stream(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(to_fs_path(path), error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
           !std::filesystem::is_directory(status);
}

// An input must be a regular file that can be opened; its size is what the head describes.
std::expected<std::uint64_t, Failure> input_size(const std::string& path) {
    auto file = open_input_at_once(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto size = file->size();
    if (!size) {
        return failure(cannot_read(path, size.error()));
    }
    return *size;
}

}  // namespace

Outcome run_pack(const PackOptions& options, const EventSink& sink, PackResult* result) {
    const bool to_standard_output = options.output == STANDARD_STREAM;
    CommandEvents events(Command::pack, sink, options);
    if (auto refused = refuse_terminal_output(options.output, options.force); !refused) {
        return refused;
    }
    const auto chip = convert_chip(std::span(&options.chip, 1));
    if (!chip) {
        return failure(invalid_chip_line(options.chip), Cause::invalid_argument);
    }
    for (const auto& [option, path] :
         {std::pair{"--loader", &options.loader}, std::pair{"--os_image", &options.os_image}}) {
        if (*path == STANDARD_STREAM) {
            return failure(std::string("pack cannot read ") + option +
                               " from standard input: " + REGULAR_INPUTS_ONLY,
                           Cause::invalid_argument);
        }
    }
    for (const std::string* input : {&options.loader, &options.os_image}) {
        if (!path_exists(*input)) {
            return failure(missing_input_line(*input));
        }
    }
    for (const std::string* input : {&options.loader, &options.os_image}) {
        if (names_a_stream(*input)) {
            return failure(*input + " is not a regular file: " + REGULAR_INPUTS_ONLY,
                           Cause::invalid_argument);
        }
    }
    auto os_image_size = input_size(options.os_image);
    if (!os_image_size) {
        return std::unexpected(os_image_size.error());
    }
    auto os_image_start = read_image_start(options.os_image);
    if (!os_image_start) {
        return failure(cannot_read(options.os_image, os_image_start.error()));
    }
    const auto version = version_from_header(*os_image_start, *chip);
    if (!version) {
        return failure(no_version_line(options.chip, *chip, *os_image_start, options.os_image));
    }
    auto loader_size = input_size(options.loader);
    if (!loader_size) {
        return std::unexpected(loader_size.error());
    }
    if (!loader_size_fits(*loader_size)) {
        return failure(loader_too_large_line(options.loader, *loader_size));
    }
    // Standard output onto an input is worded as repack and extract word it.
    for (const auto& [role, input] :
         {std::pair{"loader", &options.loader}, std::pair{"OS image", &options.os_image}}) {
        if (to_standard_output && standard_output_is(*input)) {
            return failure("refusing to write -: it is the " + std::string(role) + " " + *input,
                           Cause::same_file);
        }
        if (!to_standard_output && same_file(options.output, *input)) {
            return failure(
                "refusing to overwrite " + options.output + ": it is the input " + *input,
                Cause::same_file);
        }
    }

    const HeadValues values{
        .version = *version,
        .release_time = release_time_for(options),
        .chip = static_cast<std::int32_t>(*chip),
        .loader_size = static_cast<std::uint32_t>(*loader_size),
        .os_image_size = *os_image_size,
        .non_android_os = options.non_android_os,
    };
    const auto head = encode_head(make_update_head(values));
    // One sequence whatever the output: the head, the loader, the OS image, the trailer.
    auto out = ImageSink::open(options.output, head, *loader_size + *os_image_size, SizeKnown::yes,
                               options.sync ? Durability::synced : Durability::rename, events);
    if (!out) {
        return std::unexpected(out.error());
    }
    if (auto copied = out->copy_from(options.loader, *loader_size, events); !copied) {
        return copied;
    }
    if (auto copied = out->copy_from(options.os_image, *os_image_size, events); !copied) {
        return copied;
    }
    return out->finish(events, result);
}

}  // namespace tolvane
