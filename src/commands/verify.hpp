// verify: many update images checked at once, each reported on one line in the order given.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

inline constexpr OptionDefinition VERIFY_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"jobs", OptionKind::value, "images checked at the same time (default: the usable processors)"},
    {"json", OptionKind::flag, "print one JSON object per image"},
};
inline constexpr CommandLine VERIFY_COMMAND_LINE = {
    {"tolvane verify", "check update images, several at a time", VERIFY_OPTIONS, "IMAGE",
     "update images to check, reported in this order"},
    {},
    true};

// The options from a parse, or the parser-style error: no image, "-" twice, a bad count.
std::expected<VerifyOptions, std::string> verify_options(const ParsedOptions& parsed);

}  // namespace tolvane
