// Each command's command line: its option table, the options it cannot run without, and the
// conversion of what was parsed into the library's options (with what only the command line
// knows: --json, --pack_args).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/option_parser.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

struct CommandLine {
    ParserDefinition parser;
    std::span<const std::string_view> required;
    // The lines on standard output are what the command is for (info), not only progress:
    // when they cannot be written, the command has failed.
    bool lines_are_output = false;
};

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

inline constexpr OptionDefinition UNPACK_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to unpack"},
    {"output", OptionKind::value, "output directory"},
    {"sync", OptionKind::flag, "flush the pieces and their directory to the device before ok."},
};
inline constexpr std::string_view UNPACK_REQUIRED[] = {"update_image", "output"};
inline constexpr CommandLine UNPACK_COMMAND_LINE = {
    {"tolvane unpack", "unpack update.img", UNPACK_OPTIONS}, UNPACK_REQUIRED};

inline constexpr OptionDefinition INFO_OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"update_image", OptionKind::value, "update.img to inspect"},
    {"json", OptionKind::flag, "print the fields as one JSON object"},
    {"pack_args", OptionKind::flag, "print the pack options that rebuild the image, one a line"},
};
inline constexpr std::string_view INFO_REQUIRED[] = {"update_image"};
inline constexpr CommandLine INFO_COMMAND_LINE = {
    {"tolvane info", "inspect update.img", INFO_OPTIONS}, INFO_REQUIRED, true};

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

// How the command line shows info's and verify's results, beside the library's options.
struct InfoCommand {
    InfoOptions options;
    bool json = false;
    bool pack_args = false;
};

struct VerifyCommand {
    VerifyOptions options;
    bool json = false;
};

// The options from a parse that has all the required ones, or the parser-style message for a
// value that is malformed. pack's packing time comes from SOURCE_DATE_EPOCH (the
// reproducible-builds convention) when --release_time gives none.
std::expected<PackOptions, std::string> pack_options(const ParsedOptions& parsed);
std::expected<UnpackOptions, std::string> unpack_options(const ParsedOptions& parsed);
std::expected<InfoCommand, std::string> info_options(const ParsedOptions& parsed);
// No image, "-" twice, a bad count.
std::expected<VerifyCommand, std::string> verify_options(const ParsedOptions& parsed);

}  // namespace tolvane
