#include "cli/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/option_parser.hpp"
#include "commands/command.hpp"
#include "format/ascii_case.hpp"
#include "format/release_time.hpp"

namespace tolvane {
namespace {

constexpr OptionSpec PACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"chip", OptionKind::value, "chip id like as QV918A"},
    {"loader", OptionKind::value, "loader file"},
    {"os_image", OptionKind::value, "os firmware"},
    {"non_android_os", OptionKind::flag, "non android os flag[option]"},
    {"output", OptionKind::value, "update.img filepath"},
    {"release_time", OptionKind::value, "packing time YYYY-MM-DDTHH:MM:SS [option]"},
};
constexpr ParserSpec PACK_PARSER = {"tolvane pack", "pack update.img tool", PACK_OPTIONS};

constexpr OptionSpec UNPACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to unpack"},
    {"output", OptionKind::value, "output directory"},
};
constexpr ParserSpec UNPACK_PARSER = {"tolvane unpack", "unpack update.img", UNPACK_OPTIONS};

constexpr OptionSpec INFO_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to inspect"},
    {"json", OptionKind::flag, "print the fields as one JSON object"},
};
constexpr ParserSpec INFO_PARSER = {"tolvane info", "inspect update.img", INFO_OPTIONS};

// Parses; on help, version or a parser error prints what the parser said and gives the status.
std::optional<int> parse_or_finish(const ParserSpec& parser, std::span<const std::string> words,
                                   ParsedOptions& parsed) {
    ParseResult result = parse_options(parser, words);
    switch (result.end) {
        case ParseEnd::parsed:
            parsed = std::move(result.options);
            return std::nullopt;
        case ParseEnd::help:
        case ParseEnd::version:
            write_text(stdout, result.text);
            return EXIT_OK;
        case ParseEnd::error:
            break;
    }
    write_text(stderr, result.text);
    return EXIT_USAGE;
}

// The options a command cannot run without, all named in one parser error.
std::optional<int> require(const ParserSpec& parser, const ParsedOptions& parsed,
                           std::initializer_list<std::string_view> names) {
    std::string missing;
    for (std::string_view name : names) {
        if (!parsed.has(name)) {
            missing += missing.empty() ? "--" : ", --";
            missing += name;
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    write_text(stderr, parser_error(parser, "the following arguments are required: " + missing));
    return EXIT_USAGE;
}

int finish(const Outcome& outcome) {
    if (!outcome) {
        if (!outcome.error().line.empty()) {
            say(outcome.error().line);
        }
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int pack_main(std::span<const std::string> words) {
    ParsedOptions parsed;
    if (auto status = parse_or_finish(PACK_PARSER, words, parsed)) {
        return *status;
    }
    if (auto status = require(PACK_PARSER, parsed, {"chip", "loader", "os_image", "output"})) {
        return *status;
    }
    PackOptions options;
    options.chip = {*parsed["chip"]};
    options.loader = *parsed["loader"];
    options.os_image = *parsed["os_image"];
    options.output = *parsed["output"];
    options.non_android_os = parsed.has("non_android_os");
    // An explicit time first; else the reproducible-builds convention; else the clock.
    if (const auto& given = parsed["release_time"]) {
        options.release_time = parse_release_time(*given);
        if (!options.release_time) {
            write_text(stderr,
                       parser_error(PACK_PARSER, "argument --release_time: invalid time '" +
                                                     *given + "': expected YYYY-MM-DDTHH:MM:SS"));
            return EXIT_USAGE;
        }
    } else if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        options.release_time = release_time_from_epoch(epoch);
        if (!options.release_time) {
            write_text(stderr,
                       parser_error(PACK_PARSER, "SOURCE_DATE_EPOCH: invalid value '" +
                                                     std::string(epoch) +
                                                     "': expected a decimal count of seconds"));
            return EXIT_USAGE;
        }
    }
    return finish(run_pack(options));
}

int unpack_main(std::span<const std::string> words) {
    ParsedOptions parsed;
    if (auto status = parse_or_finish(UNPACK_PARSER, words, parsed)) {
        return *status;
    }
    if (auto status = require(UNPACK_PARSER, parsed, {"update_image", "output"})) {
        return *status;
    }
    UnpackOptions options;
    options.update_image = *parsed["update_image"];
    options.output = *parsed["output"];
    return finish(run_unpack(options));
}

int info_main(std::span<const std::string> words) {
    ParsedOptions parsed;
    if (auto status = parse_or_finish(INFO_PARSER, words, parsed)) {
        return *status;
    }
    if (auto status = require(INFO_PARSER, parsed, {"update_image"})) {
        return *status;
    }
    InfoOptions options;
    options.update_image = *parsed["update_image"];
    options.json = parsed.has("json");
    return finish(run_info(options));
}

}  // namespace

void usage() {
    say("tolvane is a tool for generating and unpacking update.img");
    say("generate update.img: tolvane pack [args..] //input 'tolvane pack --help' to get details");
    say("unpack update.img: tolvane unpack [args..] //input 'tolvane unpack --help' to get "
        "details");
    say("inspect update.img: tolvane info [args..] //input 'tolvane info --help' to get details");
}

int tolvane_main(std::span<const std::string> words) {
    if (words.empty()) {
        usage();
        return EXIT_OK;
    }
    const std::string command = lower_case(words[0]);
    const auto rest = words.subspan(1);
    if (command == "pack") {
        return pack_main(rest);
    }
    if (command == "unpack") {
        return unpack_main(rest);
    }
    if (command == "info") {
        return info_main(rest);
    }
    say("invalid " + words[0] + " command");
    usage();
    return EXIT_USAGE;
}

}  // namespace tolvane
