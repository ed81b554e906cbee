// SPDX-License-Identifier: MIT
#include "cli/dispatch.hpp"

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ascii_case.hpp"
#include "cli/command_mains.hpp"
#include "cli/option_parser.hpp"
#include "cli/output.hpp"
#include "cli/suggestion.hpp"
#include "tolvane/process.hpp"

namespace tolvane {
namespace {

// The status of a call whose output is the text it wrote on standard output: text that could
// not be written fails it; a reader that went away (a pipe into head) needs no message for that.
int status_of_output(int status) {
    const auto error = standard_output_failure();
    if (!error) {
        return status;
    }
    if (*error != std::errc::broken_pipe) {
        write_text(stderr, "cannot write standard output: " + error_text(*error) + "\n");
    }
    return EXIT_FAILED;
}

// Parses; on help, version or a parser error prints what the parser said and gives the status.
std::optional<int> parse_or_finish(const ParserDefinition& parser,
                                   std::span<const std::string> words, ParsedOptions& parsed) {
    ParseResult result = parse_options(parser, words);
    switch (result.end) {
        case ParseEnd::parsed:
            parsed = std::move(result.options);
            return std::nullopt;
        case ParseEnd::help:
        case ParseEnd::version:
            write_text(stdout, result.text);
            return status_of_output(EXIT_OK);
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

// The line that says why a command failed; on standard error when standard output can no
// longer take it, so that the reason is not lost.
void report_failure(const std::string& line) {
    say(line);
    if (standard_output_failure()) {
        write_text(stderr, line + "\n");
    }
}

// The status of a command. When its lines are its output, they must have been written.
int finish(const CommandLine& line, const Outcome& outcome) {
    if (!outcome && !outcome.error().line.empty()) {
        report_failure(outcome.error().line);
    }
    const int status = outcome ? EXIT_OK : EXIT_FAILED;
    return line.lines_are_output ? status_of_output(status) : status;
}

// Parses the words for one command by its command line, turns what was parsed into its
// options with options_from and runs it with run.
template <const CommandLine& line, auto options_from, auto run>
int command_main(std::span<const std::string> words) {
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
    return finish(line, run(*options));
}

// The commands, in the order the usage text lists them. The usage line of each reads
// "PURPOSE: tolvane WORD [args..] //input 'tolvane WORD --help' to get details".
struct CommandWord {
    std::string_view word;
    std::string_view purpose;
    int (*main)(std::span<const std::string> words);
};

constexpr CommandWord COMMANDS[] = {
    {"pack", "generate update.img", command_main<PACK_COMMAND_LINE, pack_options, pack_main>},
    {"unpack", "unpack update.img", command_main<UNPACK_COMMAND_LINE, unpack_options, unpack_main>},
    {"repack", "change head fields of update.img",
     command_main<REPACK_COMMAND_LINE, repack_options, repack_main>},
    {"extract", "write one piece of update.img",
     command_main<EXTRACT_COMMAND_LINE, extract_options, extract_main>},
    {"info", "inspect update.img", command_main<INFO_COMMAND_LINE, info_options, info_main>},
    {"verify", "verify update.img files",
     command_main<VERIFY_COMMAND_LINE, verify_options, verify_main>},
};

const CommandWord* find_command(std::string_view word) {
    const std::string folded = ascii_lower(word);
    for (const CommandWord& command : COMMANDS) {
        if (command.word == folded) {
            return &command;
        }
    }
    return nullptr;
}

// The words that ask for the top-level help, beside the command word "help".
bool is_help_option(std::string_view word) {
#if defined(_WIN32)
    if (word == "/?") {
        return true;
    }
#endif
    return word == "-h" || word == "--help";
}

constexpr ParserDefinition TOP_LEVEL = {"tolvane", "", {}};

void help() {
    usage();
    std::string commands;
    for (const CommandWord& command : COMMANDS) {
        commands += " ";
        commands += command.word;
    }
    say("");
    say("commands:" + commands);
#if defined(_WIN32)
    say("  tolvane -h, --help, /?  show this help");
#else
    say("  tolvane -h, --help      show this help");
#endif
    say("  tolvane help COMMAND    show the options of COMMAND, as tolvane COMMAND --help");
    say("  tolvane --version       show the version");
}

int invalid_command(const std::string& word) {
    say("invalid " + word + " command");
    usage();
    std::vector<std::string_view> words;
    for (const CommandWord& command : COMMANDS) {
        words.push_back(command.word);
    }
    if (const auto meant = nearest_word(word, words)) {
        write_text(stderr, "did you mean " + std::string(*meant) + "?\n");
    }
    return EXIT_USAGE;
}

bool asks_for_help(std::string_view word) {
    return is_help_option(word) || ascii_lower(word) == "help";
}

// A top-level form given more words than it takes: a parser-style error.
int unrecognized(std::string_view form, std::span<const std::string> extra) {
    std::string words;
    for (const std::string& word : extra) {
        words += " " + word;
    }
    write_text(stderr, "usage: tolvane " + std::string(form) +
                           "\ntolvane: error: unrecognized arguments:" + words + "\n");
    return EXIT_USAGE;
}

// "help", "-h", "--help": alone the top-level help, with a command word that command's help.
int help_main(std::span<const std::string> rest) {
    if (rest.size() > 1) {
        return unrecognized("help [COMMAND]", rest.subspan(1));
    }
    if (rest.empty() || asks_for_help(rest[0])) {
        help();
        return status_of_output(EXIT_OK);
    }
    const CommandWord* command = find_command(rest[0]);
    if (command == nullptr) {
        return invalid_command(rest[0]);
    }
    const std::string words[] = {"--help"};
    return command->main(std::span<const std::string>(words));
}

}  // namespace

void usage() {
    say("tolvane is a tool for generating and unpacking update.img");
    for (const CommandWord& command : COMMANDS) {
        const std::string word(command.word);
        say(std::string(command.purpose) + ": tolvane " + word + " [args..] //input 'tolvane " +
            word + " --help' to get details");
    }
}

int tolvane_main(std::span<const std::string> words) {
    md5_without_host_configuration();
    if (words.empty()) {
        usage();
        return status_of_output(EXIT_OK);
    }
    const auto rest = words.subspan(1);
    if (const CommandWord* command = find_command(words[0])) {
        return command->main(rest);
    }
    // Beside the commands the top level answers only the help and version words: "help" in any
    // letter case, like a command word, and the options exactly as written.
    if (asks_for_help(words[0])) {
        return help_main(rest);
    }
    if (words[0] == "--version") {
        if (!rest.empty()) {
            return unrecognized("--version", rest);
        }
        write_text(stdout, version_text(TOP_LEVEL));
        return status_of_output(EXIT_OK);
    }
    return invalid_command(words[0]);
}

}  // namespace tolvane
