// SPDX-License-Identifier: MIT
#include "cli/command_mains.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "cli/event_lines.hpp"
#include "cli/output.hpp"
#include "cli/wildcards.hpp"
#include "tolvane/process.hpp"
#include "tolvane/report.hpp"

namespace tolvane {
namespace {

// A file that a command reads or writes, named as its lines name it: "the update image u.img".
struct UsedFile {
    std::string role;
    std::string path;  // "-": standard input
    bool output = false;
};

// Refuses, before any byte is written, a command whose standard output or error is one of the
// files it reads: its lines would be appended to its own input. Standard output that is the
// file an output replaces (--output /dev/stdout) takes the image as with "-", and the lines go
// to standard error; standard error that is one is refused. The refusal's line goes where the
// command's lines go, or to the other stream when that one is the file; with both taken (or
// the other carrying the image) only the status tells, since every byte would land in a file.
Outcome refuse_standard_streams_on(std::span<const UsedFile> files, bool output_carries_data) {
    struct Stream {
        StandardDescriptor descriptor;
        std::FILE* stream;
        std::string name;
        const UsedFile* clash = nullptr;
    };
    Stream streams[] = {
        {StandardDescriptor::output, stdout, output_carries_data ? "-" : "standard output"},
        {StandardDescriptor::error, stderr, "standard error"},
    };
    std::optional<std::optional<FileIdentity>> standard_input;
    for (Stream& stream : streams) {
        const auto stored = stored_file_at(stream.descriptor);
        if (!stored) {
            continue;
        }
        for (const UsedFile& file : files) {
            if (file.path == STANDARD_STREAM && !standard_input) {
                // Only a stored file can be the file at standard output or error.
                standard_input = stored_file_at(StandardDescriptor::input);
            }
            const auto identity =
                file.path == STANDARD_STREAM ? *standard_input : identity_of(file.path);
            // An input is named before an output that is the same file.
            if (identity && *identity == *stored && (stream.clash == nullptr || !file.output)) {
                stream.clash = &file;
            }
        }
    }
    Stream& output = streams[0];
    Stream& error = streams[1];
    bool lines_to_error = output_carries_data;
    if (output.clash != nullptr && output.clash->output && !output_carries_data) {
        output.clash = nullptr;
        lines_to_error = true;
        output.name = "-";
        send_lines_to_standard_error();
    }
    if (output.clash == nullptr && error.clash == nullptr) {
        return {};
    }
    const Stream& taken = output.clash != nullptr ? output : error;
    const UsedFile& file = *taken.clash;
    const std::string line =
        "refusing to write " + taken.name + ": it is the " + file.role +
        (file.path == STANDARD_STREAM ? " read from standard input" : " " + file.path) + "\n";
    const Stream& lines = lines_to_error ? error : output;
    const Stream& other = lines_to_error ? output : error;
    if (lines.clash == nullptr) {
        write_text(lines.stream, line);
    } else if (other.clash == nullptr && !lines_to_error) {
        write_text(other.stream, line);
    }
    return said_failure();
}

// A library call's outcome, its result left aside: the command line has shown it as lines.
template <class Result>
Outcome outcome_of(std::expected<Result, Failure> done) {
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

// A command that writes files, its events shown as lines. Standard output, when it carries the
// image or the piece, leaves the lines to standard error.
Outcome run_writing(bool writes_standard_output,
                    const std::function<Outcome(const EventSink&)>& run) {
    install_interrupt_cleanup();
    if (writes_standard_output) {
        send_lines_to_standard_error();
    }
    EventLines lines;
    return run(lines.sink());
}

// repack and extract: one image read, one output written, which may be standard output.
template <class Options, class Run>
Outcome run_from_image_to_output(const Options& options, Run run) {
    const bool to_standard_output = options.output == STANDARD_STREAM;
    const UsedFile files[] = {
        {"update image", options.update_image},
        {"output", to_standard_output ? std::string() : options.output, true},
    };
    if (auto refused = refuse_standard_streams_on(files, to_standard_output); !refused) {
        return refused;
    }
    return run_writing(to_standard_output,
                       [&](const EventSink& sink) { return run(options, sink); });
}

}  // namespace

Outcome pack_main(const PackOptions& options) {
    const bool to_standard_output = options.output == STANDARD_STREAM;
    const UsedFile files[] = {
        {"loader", options.loader},
        {"OS image", options.os_image},
        {"output", to_standard_output ? std::string() : options.output, true},
    };
    if (auto refused = refuse_standard_streams_on(files, to_standard_output); !refused) {
        return refused;
    }
    return run_writing(options.output == STANDARD_STREAM,
                       [&](const EventSink& sink) { return outcome_of(pack(options, sink)); });
}

Outcome unpack_main(const UnpackOptions& options) {
    const UnpackResult pieces = unpack_paths(options.output);
    const UsedFile files[] = {
        {"update image", options.update_image},
        {"output", pieces.loader, true},
        {"output", pieces.os_image, true},
        {"output", pieces.trailer, true},
    };
    if (auto refused = refuse_standard_streams_on(files, false); !refused) {
        return refused;
    }
    return run_writing(false,
                       [&](const EventSink& sink) { return outcome_of(unpack(options, sink)); });
}

Outcome repack_main(const RepackOptions& options) {
    return run_from_image_to_output(options, [](const RepackOptions& given, const EventSink& sink) {
        return outcome_of(repack(given, sink));
    });
}

Outcome extract_main(const ExtractOptions& options) {
    return run_from_image_to_output(options,
                                    [](const ExtractOptions& given, const EventSink& sink) {
                                        return outcome_of(extract(given, sink));
                                    });
}

Outcome info_main(const InfoCommand& command) {
    const std::string& path = command.options.update_image;
    const UsedFile files[] = {{"update image", path}};
    if (auto refused = refuse_standard_streams_on(files, false); !refused) {
        return refused;
    }
    if (command.pack_args) {
        const auto words = pack_args(path);
        if (!words) {
            return std::unexpected(words.error());
        }
        for (const std::string& word : *words) {
            say(word);
        }
        return {};
    }
    const auto checked = [&] {
        EventLines lines;
        InfoOptions options = command.options;
        // The JSON report of an image that cannot be read says why, as verify's does.
        options.report_unreadable = command.json;
        return info(options, lines.sink());
    }();
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const ImageInfo& report = *checked;
    if (command.json) {
        say(info_json(report));
    } else {
        for (const std::string& line : info_lines(report)) {
            say(line);
        }
    }
    if (!report.sound()) {
        return said_failure();
    }
    return {};
}

Outcome verify_main(const VerifyCommand& given) {
    // cmd hands wildcards over as typed (release\*.img).
    VerifyCommand command = given;
    command.options.images = expand_wildcards(given.options.images);
    std::vector<UsedFile> files;
    for (const std::string& image : command.options.images) {
        files.push_back({"update image", image});
    }
    if (auto refused = refuse_standard_streams_on(files, false); !refused) {
        return refused;
    }
    const auto reports = [&] {
        EventLines lines(command.json);
        return verify(command.options, lines.sink());
    }();
    if (!reports) {
        return std::unexpected(reports.error());
    }
    if (!command.json) {
        say(verify_summary_line(*reports));
    }
    if (!std::ranges::all_of(*reports, [](const ImageInfo& image) { return image.sound(); })) {
        return said_failure();
    }
    return {};
}

}  // namespace tolvane
