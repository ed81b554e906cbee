// pack: an update image from a loader and an OS image.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

inline constexpr OptionDefinition PACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"chip", OptionKind::value, "chip id like as QV918A"},
    {"loader", OptionKind::value, "loader file"},
    {"os_image", OptionKind::value, "os firmware"},
    {"non_android_os", OptionKind::flag, "non android os flag[option]"},
    {"output", OptionKind::value, "update.img filepath"},
    {"release_time", OptionKind::value, "packing time YYYY-MM-DDTHH:MM:SS [option]"},
    {"sync", OptionKind::flag, "flush the image and its directory to the device before ok."},
    {"force", OptionKind::flag,
     "write the image to standard output even when it is a terminal [option]"},
};
inline constexpr std::string_view PACK_REQUIRED[] = {"chip", "loader", "os_image", "output"};
inline constexpr CommandLine PACK_COMMAND_LINE = {
    {"tolvane pack", "pack update.img tool", PACK_OPTIONS}, PACK_REQUIRED};

// The options from a parse that has all the required ones, or the parser-style message for a
// value that is malformed.
std::expected<PackOptions, std::string> pack_options(const ParsedOptions& parsed);

// result, when given, is filled when the image is made.
Outcome run_pack(const PackOptions& options, const EventSink& sink, PackResult* result = nullptr);

}  // namespace tolvane
