// SPDX-License-Identifier: MIT
// Long-option parsing for the commands: exact names or unambiguous prefixes, values given as
// the next word or attached with '=', automatic -h/--help and a --version action, and, for a
// command that takes them, positional words (all words after "--" among them).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

enum class OptionKind { version, value, flag };

struct OptionDefinition {
    std::string_view name;  // without the leading "--"
    OptionKind kind;
    std::string_view help;  // empty for the version action
};

struct ParserDefinition {
    std::string_view label;        // "tolvane pack"
    std::string_view description;  // "pack update.img tool"
    std::span<const OptionDefinition> options;
    // The name of the positional words in usage and help ("IMAGE"); empty when the command
    // takes none, so that any word that is not an option is an error.
    std::string_view positional = {};
    std::string_view positional_help = {};
};

// One entry per option of the parser, in its order: the value of a value option (the last one
// given wins), "" for a flag that was given, empty when absent.
struct ParsedOptions {
    std::vector<std::optional<std::string>> values;
    const std::optional<std::string>& operator[](std::string_view name) const;
    bool has(std::string_view name) const { return (*this)[name].has_value(); }
    std::span<const OptionDefinition> options;
    std::vector<std::string> positionals;  // in the order given
};

// How a parse ended. For help and version, text is what goes to standard output (status 0);
// for an error it is the usage line and the error line for standard error (status 2).
enum class ParseEnd { parsed, help, version, error };

struct ParseResult {
    ParseEnd end;
    ParsedOptions options;
    std::string text;
};

ParseResult parse_options(const ParserDefinition& parser, std::span<const std::string> words);

// The parser-style error for a problem found after parsing (for instance a missing option).
std::string parser_error(const ParserDefinition& parser, std::string_view message);

std::string version_text(const ParserDefinition& parser);

}  // namespace tolvane
