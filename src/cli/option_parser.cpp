// SPDX-License-Identifier: MIT
#include "cli/option_parser.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/ascii_case.hpp"
#include "cli/suggestion.hpp"
#include "tolvane/version.hpp"

namespace tolvane {
namespace {

// Turns a command's words into a ParseResult and writes the usage, help, version and error text
// that goes with it. parse_options walks the words once, left to right, and asks match_long_option
// which option a long name selects; values land in a vector parallel to parser.options, so one
// index serves both. Help, version, an ambiguous name, or a missing or unwanted value ends the
// walk at once, while unknown words are gathered and reported after it, with hints. ParsedOptions
// holds only a span of the definitions, so these must outlive it.
constexpr std::string_view HELP_NAME = "help";
// Windows programs also take /? for their help.
#if defined(_WIN32)
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif
constexpr std::size_t WRAP_COLUMN = 80;
constexpr std::size_t HELP_COLUMN = 24;

// A value option shows its own name in capitals as the placeholder: update_image gives
// "--update_image UPDATE_IMAGE".
std::string invocation(const OptionDefinition& option) {
    std::string text = "--";
    text += option.name;
    if (option.kind == OptionKind::value) {
        text += ' ';
        text += ascii_upper(option.name);
    }
    return text;
}

// Bracketed parts are placed greedily, and continuation lines are indented to the width of the
// lead, so that they line up under "[-h]".
std::string usage_line(const ParserDefinition& parser) {
    const std::string lead = "usage: " + std::string(parser.label) + " ";
    std::vector<std::string> parts = {"[-h]"};
    for (const OptionDefinition& option : parser.options) {
        std::string part = "[";
        part += invocation(option);
        part += ']';
        parts.push_back(std::move(part));
    }
    if (!parser.positional.empty()) {
        const std::string name(parser.positional);
        parts.push_back(name);
        parts.push_back("[" + name + " ...]");
    }
    std::string text = lead;
    std::size_t column = lead.size();
    bool first = true;
    for (const std::string& part : parts) {
        // The 1 is the space before the part. With 69 columns used, a part of 10 ends at column 80
        // and stays; with 70 used it moves to the next line.
        if (!first && column + 1 + part.size() > WRAP_COLUMN) {
            text += "\n" + std::string(lead.size(), ' ');
            column = lead.size();
            // Setting first again drops the space after the indent and lets a part wider than the
            // line be placed anyway, on a line of its own.
            first = true;
        }
        if (!first) {
            text += " ";
            ++column;
        }
        text += part;
        column += part.size();
        first = false;
    }
    return text + "\n";
}

std::string help_entry(std::string_view invocation_text, std::string_view help) {
    std::string line = "  " + std::string(invocation_text);
    // At least two spaces must separate the columns, so an entry of up to 22 characters, indent
    // included, shares its line with the help. "  -h, --help" takes 12 and gets 12 spaces; a
    // longer one puts its help on the next line.
    if (line.size() + 2 > HELP_COLUMN) {
        line += "\n" + std::string(HELP_COLUMN, ' ');
    } else {
        line += std::string(HELP_COLUMN - line.size(), ' ');
    }
    return line + std::string(help) + "\n";
}

std::string help_text(const ParserDefinition& parser) {
    std::string text = usage_line(parser) + "\n" + std::string(parser.description) + "\n\n";
    if (!parser.positional.empty()) {
        text += "positional arguments:\n";
        text += help_entry(parser.positional, parser.positional_help);
        text += "\n";
    }
    text += "options:\n";
    text +=
        help_entry(ON_WINDOWS ? "-h, --help, /?" : "-h, --help", "show this help message and exit");
    for (const OptionDefinition& option : parser.options) {
        const std::string_view help = option.kind == OptionKind::version
                                          ? "show program's version number and exit"
                                          : option.help;
        text += help_entry(invocation(option), help);
    }
    return text;
}

// "-x" and "--x" are options; "-", "-1" and plain words are values.
bool looks_like_option(std::string_view word) {
    // The cast matters because isalpha is undefined for negative values, which a byte of a UTF-8
    // word can be where char is signed.
    return word.size() >= 2 && word[0] == '-' &&
           (word[1] == '-' || std::isalpha(static_cast<unsigned char>(word[1])));
}

// Index of the option a long name selects: an exact name, else the one name it is a prefix
// of. options.size() stands for --help. Empty with the candidates listed when ambiguous.
struct Match {
    std::optional<std::size_t> index;
    std::vector<std::string_view> candidates;
};

// An exact name ends the search and replaces the prefixes found so far, so with options image and
// images, "image" selects the first although it begins both. "ima" fits two, which leaves index
// empty and both names in candidates.
Match match_long_option(std::span<const OptionDefinition> options, std::string_view name) {
    Match match;
    const auto consider = [&](std::string_view candidate, std::size_t index) {
        if (candidate == name) {
            match.index = index;
            match.candidates = {candidate};
            return true;
        }
        // An empty name, as in "--=x", is a prefix of everything; without this test it would be
        // called ambiguous, or select the sole candidate.
        if (!name.empty() && candidate.starts_with(name)) {
            match.candidates.push_back(candidate);
            match.index = index;
        }
        return false;
    };
    if (consider(HELP_NAME, options.size())) {
        return match;
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (consider(options[i].name, i)) {
            return match;
        }
    }
    // Until here index holds the last prefix match, which counts only if it was the sole one.
    if (match.candidates.size() != 1) {
        match.index.reset();
    }
    return match;
}

ParseResult error_result(const ParserDefinition& parser, ParsedOptions options,
                         std::string_view message) {
    return {ParseEnd::error, std::move(options), parser_error(parser, message)};
}

// After an unrecognized word, a line that names the option it was likely meant to be: the
// options are written with underscores (--update-image), or it is a slip away from one.
std::string option_hint(std::span<const OptionDefinition> options, std::string_view word) {
    if (!word.starts_with("--") || word.size() == 2) {
        return "";
    }
    const std::size_t equals = word.find('=');
    // The count leaves out the two dashes: in "--update-image=x" the '=' is at 14, so 12
    // characters are taken.
    const std::string_view name =
        word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    std::string underscored(name);
    std::ranges::replace(underscored, '-', '_');
    if (underscored != name) {
        const Match match = match_long_option(options, underscored);
        // An index equal to options.size() means help, which has no entry in options to read a
        // name from.
        if (match.index && *match.index < options.size()) {
            return "options are written with underscores: --" +
                   std::string(options[*match.index].name) + "\n";
        }
    }
    std::vector<std::string_view> names{HELP_NAME};
    for (const OptionDefinition& option : options) {
        names.push_back(option.name);
    }
    if (const auto meant = nearest_word(name, names)) {
        return "did you mean --" + std::string(*meant) + "?\n";
    }
    return "";
}

}  // namespace

const std::optional<std::string>& ParsedOptions::operator[](std::string_view name) const {
    // Static, so that the returned reference stays valid. A name the parser does not define
    // therefore reads like an option that was not given.
    static const std::optional<std::string> absent;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].name == name) {
            return values[i];
        }
    }
    return absent;
}

std::string parser_error(const ParserDefinition& parser, std::string_view message) {
    return usage_line(parser) + std::string(parser.label) + ": error: " + std::string(message) +
           "\n";
}

std::string version_text(const ParserDefinition& parser) {
    return std::string(parser.label) + " v" TOLVANE_VERSION_STRING "\n";
}

ParseResult parse_options(const ParserDefinition& parser, std::span<const std::string> words) {
    ParsedOptions parsed;
    parsed.options = parser.options;
    parsed.values.resize(parser.options.size());
    std::vector<std::string_view> unrecognized;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // Tested before the long options, because "--" would otherwise be looked up as an option
        // with an empty name.
        if (word == "--") {
            for (const std::string& rest : words.subspan(i + 1)) {
                if (parser.positional.empty()) {
                    unrecognized.push_back(rest);
                } else {
                    parsed.positionals.push_back(rest);
                }
            }
            break;
        }
        if (word == "-h" || (ON_WINDOWS && word == "/?")) {
            return {ParseEnd::help, std::move(parsed), help_text(parser)};
        }
        // Single-dash words such as "-x" are unrecognized even when positionals are taken, while
        // "-" and "-1" count as positionals.
        if (!word.starts_with("--")) {
            if (!parser.positional.empty() && !looks_like_option(word)) {
                parsed.positionals.push_back(words[i]);
            } else {
                unrecognized.push_back(word);
            }
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string_view name =
            word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
        const bool has_attached = equals != std::string_view::npos;
        const std::string_view attached =
            has_attached ? word.substr(equals + 1) : std::string_view();

        const Match match = match_long_option(parser.options, name);
        if (!match.index) {
            if (match.candidates.size() > 1) {
                std::string message =
                    "ambiguous option: " + std::string(word.substr(0, equals)) + " could match";
                for (std::size_t c = 0; c < match.candidates.size(); ++c) {
                    message += c == 0 ? " --" : ", --";
                    message += match.candidates[c];
                }
                return error_result(parser, std::move(parsed), message);
            }
            // Parsing goes on, so that the error names the unknown words together; a later --help
            // or --version still wins over it.
            unrecognized.push_back(word);
            continue;
        }
        if (*match.index == parser.options.size()) {
            return {ParseEnd::help, std::move(parsed), help_text(parser)};
        }
        const OptionDefinition& option = parser.options[*match.index];
        std::string shown = "--";
        shown += option.name;
        if (option.kind != OptionKind::value) {
            // Tests has_attached and not the text, so "--name=" with nothing after the '=' is
            // refused for a flag as well.
            if (has_attached) {
                return error_result(parser, std::move(parsed),
                                    "argument " + shown + ": ignored explicit argument '" +
                                        std::string(attached) + "'");
            }
            if (option.kind == OptionKind::version) {
                return {ParseEnd::version, std::move(parsed), version_text(parser)};
            }
            // The empty string marks the flag as given, since has() asks only whether a value
            // exists.
            parsed.values[*match.index] = "";
            continue;
        }
        // An attached value is taken as it is, even when empty or starting with dashes. A separate
        // word must not look like an option: "-1" is accepted, "--" is not.
        if (has_attached) {
            parsed.values[*match.index] = std::string(attached);
        } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
            // Advancing i consumes the value, which would otherwise be read again as a word of its
            // own.
            parsed.values[*match.index] = words[++i];
        } else {
            return error_result(parser, std::move(parsed),
                                "argument " + shown + ": expected one argument");
        }
    }
    if (!unrecognized.empty()) {
        std::string message = "unrecognized arguments:";
        for (std::string_view word : unrecognized) {
            message += " " + std::string(word);
        }
        // The views in unrecognized point into the caller's words, not into parsed, so they are
        // still good for the hints after this move.
        ParseResult result = error_result(parser, std::move(parsed), message);
        for (std::string_view word : unrecognized) {
            result.text += option_hint(parser.options, word);
        }
        return result;
    }
    return {ParseEnd::parsed, std::move(parsed), {}};
}

}  // namespace tolvane
