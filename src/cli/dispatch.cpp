#include "cli/dispatch.hpp"

#include <cstdio>
#include <expected>
#include <optional>
#include <string_view>

#include "cli/option_parser.hpp"
#include "commands/info.hpp"
#include "commands/output.hpp"
#include "commands/pack.hpp"
#include "commands/unpack.hpp"
#include "commands/verify.hpp"
#include "format/ascii_case.hpp"

namespace tolvane {
namespace {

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
std::optional<int> require(const CommandLine& line, const ParsedOptions& parsed) {
    std::string missing;
    for (std::string_view name : line.required) {
        if (!parsed.has(name)) {
            missing += missing.empty() ? "--" : ", --";
            missing += name;
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    write_text(stderr,
               parser_error(line.parser, "the following arguments are required: " + missing));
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

// Parses the words for one command, turns what was parsed into its options and runs it.
template <class Options>
int command_main(const CommandLine& line,
                 std::expected<Options, std::string> (*options_from)(const ParsedOptions&),
                 Outcome (*run)(const Options&), std::span<const std::string> words) {
    ParsedOptions parsed;
    if (auto status = parse_or_finish(line.parser, words, parsed)) {
        return *status;
    }
    if (auto status = require(line, parsed)) {
        return *status;
    }
    auto options = options_from(parsed);
    if (!options) {
        write_text(stderr, parser_error(line.parser, options.error()));
        return EXIT_USAGE;
    }
    return finish(run(*options));
}

}  // namespace

void usage() {
    say("tolvane is a tool for generating and unpacking update.img");
    say("generate update.img: tolvane pack [args..] //input 'tolvane pack --help' to get details");
    say("unpack update.img: tolvane unpack [args..] //input 'tolvane unpack --help' to get "
        "details");
    say("inspect update.img: tolvane info [args..] //input 'tolvane info --help' to get details");
    say("verify update.img files: tolvane verify [args..] //input 'tolvane verify --help' to get "
        "details");
}

int tolvane_main(std::span<const std::string> words) {
    if (words.empty()) {
        usage();
        return EXIT_OK;
    }
    const std::string command = lower_case(words[0]);
    const auto rest = words.subspan(1);
    if (command == "pack") {
        return command_main(PACK_COMMAND_LINE, pack_options, run_pack, rest);
    }
    if (command == "unpack") {
        return command_main(UNPACK_COMMAND_LINE, unpack_options, run_unpack, rest);
    }
    if (command == "info") {
        return command_main(INFO_COMMAND_LINE, info_options, run_info, rest);
    }
    if (command == "verify") {
        return command_main(VERIFY_COMMAND_LINE, verify_options, run_verify, rest);
    }
    say("invalid " + words[0] + " command");
    usage();
    return EXIT_USAGE;
}

}  // namespace tolvane
