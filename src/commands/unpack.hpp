// unpack: the loader, the OS image and the trailer of an update image as three files.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "files/replacement_file.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

inline constexpr OptionDefinition UNPACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to unpack"},
    {"output", OptionKind::value, "output directory"},
    {"sync", OptionKind::flag, "flush the pieces and their directory to the device before ok."},
};
inline constexpr std::string_view UNPACK_REQUIRED[] = {"update_image", "output"};
inline constexpr CommandLine UNPACK_COMMAND_LINE = {
    {"tolvane unpack", "unpack update.img", UNPACK_OPTIONS}, UNPACK_REQUIRED};

// The options from a parse that has all the required ones.
std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed);

// result, when given, is filled when the three files are written.
Outcome run_unpack(const UnpackOptions& options, const EventSink& sink,
                   UnpackResult* result = nullptr);

class StreamReader;
// unpack's half for an image read as a stream (unpack_stream.cpp), into boot.bin,
// firmware.img and md5.bin.
Outcome unpack_stream(StreamReader& in, const std::string& in_path,
                      const std::array<std::string, 3>& out_paths, Durability durability,
                      CommandEvents& events);

}  // namespace tolvane
