// pack: joins a loader and an OS image behind the update head and ends the file with the MD5
// of everything before the trailer, read back from the file written, or digested as written
// when the image goes to standard output.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "commands/pack.hpp"
#include "commands/version_file.hpp"
#include "copy/read_back.hpp"
#include "copy/stream_copy.hpp"
#include "files/file.hpp"
#include "files/output_checks.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "files/stream_source.hpp"
#include "format/chip_code.hpp"
#include "format/release_time.hpp"
#include "format/update_head.hpp"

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

// The --chip values as a list literal: ['QV1'].
std::string list_form(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i];
        const bool double_quoted =
            value.find('\'') != std::string::npos && value.find('"') == std::string::npos;
        const char quote = double_quoted ? '"' : '\'';
        text += i == 0 ? "" : ", ";
        text += quote;
        for (char c : value) {
            if (c == '\\' || c == quote) {
                text += '\\';
            }
            text += c;
        }
        text += quote;
    }
    return text + "]";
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

Outcome copy_input(BufferedWriter& out, const std::string& out_path, const std::string& in_path,
                   std::uint64_t size, CommandEvents& events, ReadBackDigest& read_back) {
    events.writing_file(in_path, size);
    auto file = File::open_read_at_once(in_path);
    if (!file) {
        return failure(cannot_read(in_path, file.error()));
    }
    BufferedReader in(*file);
    return copy_exactly(out, in, size, events, in_path, out_path, &read_back);
}

// The MD5 of the first count bytes of the image, read back from the file itself; the file is
// left positioned at count, where the trailer goes.
std::expected<std::string, Failure> digest_written(ReadBackDigest& read_back, std::uint64_t count,
                                                   const std::string& path, CommandEvents& events) {
    events.digesting(path, count);
    auto digest = read_back.finish(events.observer());
    if (!digest) {
        return stream_failure(digest.error(), path, path);
    }
    if (digest->digested != count) {
        return failure(short_source_line(path, digest->digested, count));
    }
    return std::move(digest->hex);
}

// Passes bytes on to standard output and digests them on the way: an image written there
// cannot be read back.
class DigestingWriter {
  public:
    DigestingWriter(BufferedWriter& out, Md5& md5) : out_(out), md5_(md5) {}
    IoResult<void> write(std::span<const std::uint8_t> bytes) {
        digest_failed_ |= !md5_.update(bytes);
        return out_.write(bytes);
    }
    bool digest_failed() const { return digest_failed_; }

  private:
    BufferedWriter& out_;
    Md5& md5_;
    bool digest_failed_ = false;
};

Outcome copy_input_digesting(DigestingWriter& out, const std::string& in_path, std::uint64_t size,
                             CommandEvents& events) {
    events.writing_file(in_path, size);
    auto file = File::open_read_at_once(in_path);
    if (!file) {
        return failure(cannot_read(in_path, file.error()));
    }
    BufferedReader in(*file);
    auto copied = copy_pieces(out, in, size, events.observer());
    if (!copied) {
        return stream_failure(copied.error(), in_path, std::string(STANDARD_STREAM));
    }
    if (*copied != size) {
        return failure(short_source_line(in_path, *copied, size));
    }
    return {};
}

// The image on standard output: head, loader and OS image, digested as they are written, then
// the digest as the trailer.
Outcome pack_to_standard_output(std::span<const std::uint8_t> head, const PackOptions& options,
                                std::uint64_t loader_size, std::uint64_t os_image_size,
                                CommandEvents& events, PackResult* result) {
    const std::string out_path(STANDARD_STREAM);
    const auto write_failure = [&](const std::error_code& error) {
        return failure(cannot_write(out_path, error));
    };
    const auto digest_failure = [&] {
        return failure("cannot compute the MD5 digest of " + out_path);
    };
    auto md5 = Md5::create();
    if (!md5) {
        return digest_failure();
    }
    auto out = open_standard_output();
    if (!out) {
        return write_failure(out.error());
    }
    BufferedWriter buffered(*out);
    DigestingWriter writer(buffered, *md5);
    events.writing_head();
    if (auto written = writer.write(head); !written) {
        return write_failure(written.error());
    }
    if (auto copied = copy_input_digesting(writer, options.loader, loader_size, events); !copied) {
        return copied;
    }
    if (auto copied = copy_input_digesting(writer, options.os_image, os_image_size, events);
        !copied) {
        return copied;
    }
    auto digest = md5->finish();
    if (writer.digest_failed() || !digest) {
        return digest_failure();
    }
    const std::string trailer = to_hex(*digest);
    if (auto put = buffered.write(
            std::span(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size()));
        !put) {
        return write_failure(put.error());
    }
    if (auto flushed = buffered.flush(); !flushed) {
        return write_failure(flushed.error());
    }
    if (auto closed = out->close(); !closed) {
        return write_failure(closed.error());
    }
    if (result != nullptr) {
        *result = {out_path, HEAD_SIZE + loader_size + os_image_size + trailer.size(), trailer};
    }
    events.ok(out_path);
    return {};
}

}  // namespace

std::expected<PackOptions, std::string> pack_options(const ParsedOptions& parsed) {
    PackOptions options;
    options.chip = {*parsed["chip"]};
    options.loader = *parsed["loader"];
    options.os_image = *parsed["os_image"];
    options.output = *parsed["output"];
    options.non_android_os = parsed.has("non_android_os");
    options.sync = parsed.has("sync");
    options.force = parsed.has("force");
    if (const auto& text = parsed["release_time"]) {
        options.release_time = parse_release_time(*text);
        if (!options.release_time) {
            return std::unexpected("argument --release_time: invalid time '" + *text +
                                   "': expected YYYY-MM-DDTHH:MM:SS");
        }
    }
    return options;
}

Outcome run_pack(const PackOptions& options, const EventSink& sink, PackResult* result) {
    const bool to_standard_output = options.output == STANDARD_STREAM;
    CommandEvents events(Command::pack, sink, options.cancel);
    events.start();
    if (to_standard_output && !options.force && standard_output_is_terminal()) {
        return failure(
            "refusing to write an update image to a terminal: redirect standard "
            "output, or give --force");
    }
    const auto chip = convert_chip(options.chip);
    if (!chip) {
        return failure("invalid chip " + list_form(options.chip), Cause::invalid_argument);
    }
    for (const auto& [option, path] :
         {std::pair{"--loader", &options.loader}, std::pair{"--os_image", &options.os_image}}) {
        if (*path == STANDARD_STREAM) {
            return failure(std::string("pack cannot read ") + option +
                               " from standard input: " + REGULAR_INPUTS_ONLY,
                           Cause::invalid_argument);
        }
    }
    if (!path_exists(options.loader)) {
        return failure(options.loader + " is not exist", Cause::not_found);
    }
    if (!path_exists(options.os_image)) {
        return failure(options.os_image + " is not exist", Cause::not_found);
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
    auto version = get_version_from_image(options.os_image, *chip);
    if (!version) {
        return failure(cannot_read(options.os_image, version.error()));
    }
    if (!*version) {
        return failure("get version failed", Cause::invalid_argument);
    }
    auto loader_size = input_size(options.loader);
    if (!loader_size) {
        return std::unexpected(loader_size.error());
    }
    if (!loader_size_fits(*loader_size)) {
        return failure(options.loader +
                           " is too large for an update image: " + std::to_string(*loader_size) +
                           " bytes, at most " + std::to_string(0xFFFFFFFFull - HEAD_SIZE),
                       Cause::invalid_argument);
    }
    for (const std::string* input : {&options.loader, &options.os_image}) {
        if (to_standard_output ? standard_output_is(*input) : same_file(options.output, *input)) {
            return failure(
                "refusing to overwrite " + options.output + ": it is the input " + *input,
                Cause::same_file);
        }
    }

    const HeadValues values{
        .version = **version,
        .release_time = release_time_for(options),
        .chip = static_cast<std::int32_t>(*chip),
        .loader_size = static_cast<std::uint32_t>(*loader_size),
        .os_image_size = *os_image_size,
        .non_android_os = options.non_android_os,
    };
    const auto head = encode_head(make_update_head(values));
    if (to_standard_output) {
        return pack_to_standard_output(head, options, *loader_size, *os_image_size, events, result);
    }

    const PlannedOutput planned[] = {
        {options.output, HEAD_SIZE + *loader_size + *os_image_size + TRAILER_SIZE},
    };
    if (auto room = check_outputs(planned); !room) {
        return failure(refusal_line(options.output, room.error()));
    }
    auto output = ReplacementFile::create(options.output, AtLink::follow,
                                          options.sync ? Durability::synced : Durability::rename);
    if (!output) {
        return failure(cannot_create(options.output, output.error()));
    }
    const auto write_failure = [&](const std::error_code& error) {
        return failure(cannot_write(options.output, error));
    };
    File& image = output->file();
    const std::uint64_t image_size = HEAD_SIZE + *loader_size + *os_image_size;
    // Digests what is written as it is written, on a second thread where there is one.
    ReadBackDigest read_back(image, image_size);
    BufferedWriter writer(image);
    events.writing_head();
    if (auto written = writer.write(head); !written) {
        return write_failure(written.error());
    }
    if (auto copied =
            copy_input(writer, options.output, options.loader, *loader_size, events, read_back);
        !copied) {
        return copied;
    }
    if (auto copied =
            copy_input(writer, options.output, options.os_image, *os_image_size, events, read_back);
        !copied) {
        return copied;
    }
    if (auto flushed = writer.flush(); !flushed) {
        return write_failure(flushed.error());
    }

    auto trailer = digest_written(read_back, image_size, options.output, events);
    if (!trailer) {
        return std::unexpected(trailer.error());
    }
    if (auto put = image.write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(trailer->data()), trailer->size()));
        !put) {
        return write_failure(put.error());
    }
    if (auto committed = output->commit(); !committed) {
        return failure(commit_failure_line(std::span(&options.output, 1), committed.error()));
    }
    if (result != nullptr) {
        *result = {options.output, image_size + trailer->size(), *trailer};
    }
    events.ok(options.output);
    return {};
}

}  // namespace tolvane
