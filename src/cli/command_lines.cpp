/*
 * Turns parsed command-line options into the structs the commands take, or into a one-line error
 * text. Each function reads the options by name and checks what the parser's result alone does not
 * settle: times, counts and options that exclude each other. Values marked with * are dereferenced
 * untested, so the parser must already have refused a line that lacks them.
 */
#include "cli/command_lines.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "format/release_time.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

// A count of at least 1, in decimal digits only.
std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "4x" is refused because end falls
    // short. It takes no sign or leading space, and a number too large for unsigned sets error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<PackOptions, std::string> pack_options(const ParsedOptions& parsed) {
    PackOptions options;
    options.chip = *parsed["chip"];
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
        // A time given as an option wins, and SOURCE_DATE_EPOCH is then not even read.
        return options;
    }
    // The environment is the program's to read, not the library's.
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr) {
        return options;
    }
    options.release_time = release_time_from_epoch(epoch);
    // A variable that is set but unusable is an error; ignoring it would silently give a different
    // release time.
    if (!options.release_time) {
        return std::unexpected("SOURCE_DATE_EPOCH: invalid value '" + std::string(epoch) +
                               "': expected a decimal count of seconds");
    }
    return options;
}

std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed) {
    UnpackOptions options;
    options.update_image = *parsed["update_image"];
    options.output = *parsed["output"];
    options.sync = parsed.has("sync");
    return options;
}

std::expected<InfoCommand, std::string> info_options(const ParsedOptions& parsed) {
    InfoCommand command;
    command.options.update_image = *parsed["update_image"];
    command.json = parsed.has("json");
    command.pack_args = parsed.has("pack_args");
    if (command.json && command.pack_args) {
        return std::unexpected("argument --pack_args: not allowed with argument --json");
    }
    return command;
}

std::expected<VerifyCommand, std::string> verify_options(const ParsedOptions& parsed) {
    if (parsed.positionals.empty()) {
        return std::unexpected("the following arguments are required: IMAGE");
    }
    // Only "-" is held to one use; an ordinary path may be repeated.
    if (std::ranges::count(parsed.positionals, "-") > 1) {
        return std::unexpected("argument IMAGE: - may be given only once");
    }
    VerifyCommand command;
    command.options.images = parsed.positionals;
    command.json = parsed.has("json");
    // The processor count is the default, replaced below when --jobs is given.
    command.options.jobs = usable_processors();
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
