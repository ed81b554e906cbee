// info: what an update image holds, and whether it is well formed and intact.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/image_check.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

inline constexpr OptionDefinition INFO_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to inspect"},
    {"json", OptionKind::flag, "print the fields as one JSON object"},
    {"pack_args", OptionKind::flag, "print the pack options that rebuild the image, one a line"},
};
inline constexpr std::string_view INFO_REQUIRED[] = {"update_image"};
inline constexpr CommandLine INFO_COMMAND_LINE = {
    {"tolvane info", "inspect update.img", INFO_OPTIONS}, INFO_REQUIRED, true};

// The options from a parse that has all the required ones.
std::expected<InfoOptions, std::string> info_options(const ParsedOptions& parsed);

// Checks the image, reporting to sink; the failure is a file that cannot be found or read.
std::expected<ImageReport, Unreadable> inspect_update_image(const InfoOptions& options,
                                                            const EventSink& sink);

// The report as aligned "name: value" lines and the closing verdict.
std::vector<std::string> info_lines(const ImageReport& report);

// The pack options that rebuild the image at path from its unpacked pieces, word by word; a
// failure names the first field pack would have written otherwise.
std::expected<std::vector<std::string>, Failure> pack_args_at(const std::string& path);

}  // namespace tolvane
