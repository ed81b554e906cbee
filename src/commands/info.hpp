// info: what an update image holds, and whether it is well formed and intact.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace tolvane {

inline constexpr OptionSpec INFO_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to inspect"},
    {"json", OptionKind::flag, "print the fields as one JSON object"},
    {"pack_args", OptionKind::flag, "print the pack options that rebuild the image, one a line"},
};
inline constexpr std::string_view INFO_REQUIRED[] = {"update_image"};
inline constexpr CommandLine INFO_COMMAND_LINE = {
    {"tolvane info", "inspect update.img", INFO_OPTIONS}, INFO_REQUIRED};

struct InfoOptions {
    std::string update_image;
    bool json = false;
    bool pack_args = false;
};

// The options from a parse that has all the required ones.
std::expected<InfoOptions, std::string> info_options(const ParsedOptions& parsed);

Outcome run_info(const InfoOptions& options);

// The pack options that rebuild the image at path from its unpacked pieces, one word a line;
// a failure names the first field pack would have written otherwise.
Outcome run_pack_args(const std::string& path);

}  // namespace tolvane
