// unpack: the loader, the OS image and the trailer of an update image as three files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace tolvane {

inline constexpr OptionSpec UNPACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to unpack"},
    {"output", OptionKind::value, "output directory"},
    {"sync", OptionKind::flag, "flush the pieces and their directory to the device before ok."},
};
inline constexpr std::string_view UNPACK_REQUIRED[] = {"update_image", "output"};
inline constexpr CommandLine UNPACK_COMMAND_LINE = {
    {"tolvane unpack", "unpack update.img", UNPACK_OPTIONS}, UNPACK_REQUIRED};

struct UnpackOptions {
    std::string update_image;
    std::string output;
    bool sync = false;
};

// The options from a parse that has all the required ones.
std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed);

Outcome run_unpack(const UnpackOptions& options);

}  // namespace tolvane
