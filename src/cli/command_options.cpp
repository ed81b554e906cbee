// SPDX-License-Identifier: MIT
#include "cli/command_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane/process.hpp"
#include "tolvane/release_time.hpp"

namespace tolvane {
namespace {

// A count of at least 1, in decimal digits only.
std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// --release_time's value; none when it is not given.
std::expected<std::optional<ReleaseTime>, std::string> release_time_option(
    const ParsedOptions& parsed) {
    const auto& text = parsed["release_time"];
    if (!text) {
        return std::nullopt;
    }
    auto time = read_release_time(*text);
    if (!time) {
        return std::unexpected("argument --release_time: " + time.error());
    }
    return *time;
}

// Two flags that cannot be given together: the parser-style message for the second.
std::optional<std::string> both_given(const ParsedOptions& parsed, std::string_view first,
                                      std::string_view second) {
    if (!parsed.has(first) || !parsed.has(second)) {
        return std::nullopt;
    }
    return "argument --" + std::string(second) + ": not allowed with argument --" +
           std::string(first);
}

// What the commands that write files take alike: the output, --sync and, where the output may
// be standard output, --force.
template <typename Options>
void take_output_options(const ParsedOptions& parsed, Options& options) {
    options.output = *parsed["output"];
    options.sync = parsed.has("sync");
    if constexpr (requires { options.force; }) {
        options.force = parsed.has("force");
    }
}

// An output file named by an empty word names nothing: a malformed option, found before
// anything is read. (unpack's empty directory is one that does not exist, and says so.)
std::optional<std::string> empty_output(const ParsedOptions& parsed) {
    if (parsed["output"]->empty()) {
        return "argument --output: expected a path, not an empty word";
    }
    return std::nullopt;
}

}  // namespace

std::expected<PackOptions, std::string> pack_options(const ParsedOptions& parsed) {
    PackOptions options;
    options.chip = *parsed["chip"];
    options.loader = *parsed["loader"];
    options.os_image = *parsed["os_image"];
    options.non_android_os = parsed.has("non_android_os");
    take_output_options(parsed, options);
    if (auto empty = empty_output(parsed)) {
        return std::unexpected(std::move(*empty));
    }
    auto time = release_time_option(parsed);
    if (!time) {
        return std::unexpected(time.error());
    }
    if (*time) {
        options.release_time = *time;
        return options;
    }
    // The environment is the program's to read, not the library's.
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr) {
        return options;
    }
    options.release_time = release_time_from_epoch(epoch);
    if (!options.release_time) {
        return std::unexpected("SOURCE_DATE_EPOCH: invalid value '" + std::string(epoch) +
                               "': expected a decimal count of seconds");
    }
    return options;
}

std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed) {
    UnpackOptions options;
    options.update_image = *parsed["update_image"];
    take_output_options(parsed, options);
    return options;
}

// The image's own packing time unless --release_time changes it: the environment's
// SOURCE_DATE_EPOCH has no say, as the pack options that rebuild an image name its time.
std::expected<RepackOptions, std::string> repack_options(const ParsedOptions& parsed) {
    RepackOptions options;
    options.update_image = *parsed["update_image"];
    options.chip = parsed["chip"];
    options.accept_mismatch = parsed.has("accept_mismatch");
    take_output_options(parsed, options);
    if (auto empty = empty_output(parsed)) {
        return std::unexpected(std::move(*empty));
    }
    if (auto both = both_given(parsed, "non_android_os", "android_os")) {
        return std::unexpected(std::move(*both));
    }
    if (parsed.has("non_android_os") || parsed.has("android_os")) {
        options.non_android_os = parsed.has("non_android_os");
    }
    auto time = release_time_option(parsed);
    if (!time) {
        return std::unexpected(time.error());
    }
    options.release_time = *time;
    return options;
}

std::expected<ExtractOptions, std::string> extract_options(const ParsedOptions& parsed) {
    ExtractOptions options;
    options.update_image = *parsed["update_image"];
    options.accept_mismatch = parsed.has("accept_mismatch");
    take_output_options(parsed, options);
    if (auto empty = empty_output(parsed)) {
        return std::unexpected(std::move(*empty));
    }
    const std::string& word = *parsed["piece"];
    const auto piece = piece_named(word);
    if (!piece) {
        std::string choices;
        for (std::string_view choice : PIECE_WORDS) {
            choices += (choices.empty() ? "'" : ", '") + std::string(choice) + "'";
        }
        return std::unexpected("argument --piece: invalid choice: '" + word + "' (choose from " +
                               choices + ")");
    }
    options.piece = *piece;
    return options;
}

std::expected<InfoCommand, std::string> info_options(const ParsedOptions& parsed) {
    InfoCommand command;
    command.options.update_image = *parsed["update_image"];
    command.json = parsed.has("json");
    command.pack_args = parsed.has("pack_args");
    if (auto both = both_given(parsed, "json", "pack_args")) {
        return std::unexpected(std::move(*both));
    }
    return command;
}

std::expected<VerifyCommand, std::string> verify_options(const ParsedOptions& parsed) {
    if (parsed.positionals.empty()) {
        return std::unexpected("the following arguments are required: IMAGE");
    }
    if (std::ranges::count(parsed.positionals, "-") > 1) {
        return std::unexpected("argument IMAGE: - may be given only once");
    }
    // However it is named (/dev/stdin, /dev/fd/0, a named pipe twice), a stream is read once.
    std::vector<std::pair<FileIdentity, const std::string*>> streams;
    for (const std::string& image : parsed.positionals) {
        const auto stream = stream_identity(image);
        if (!stream) {
            continue;
        }
        for (const auto& [seen, name] : streams) {
            if (seen == *stream) {
                return std::unexpected("argument IMAGE: " + image + " is the stream " + *name +
                                       " names, which can be read only once");
            }
        }
        streams.emplace_back(*stream, &image);
    }
    VerifyCommand command;
    command.options.images = parsed.positionals;
    command.json = parsed.has("json");
    command.options.jobs = 0;  // one a processor this process may run on
    if (const auto& given = parsed["jobs"]) {
        const auto jobs = parse_jobs(*given);
        if (!jobs) {
            return std::unexpected("argument --jobs: invalid count '" + *given +
                                   "': expected a whole number from 1");
        }
        command.options.jobs = *jobs;
    }
    return command;
}

}  // namespace tolvane
