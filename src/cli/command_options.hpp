// SPDX-License-Identifier: MIT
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

// The rows that more than one command shows alike: --version, and pack's and repack's image
// options.
inline constexpr OptionDefinition VERSION_OPTION = {"version", OptionKind::version, ""};
inline constexpr OptionDefinition RELEASE_TIME_OPTION = {
    "release_time", OptionKind::value, "packing time YYYY-MM-DDTHH:MM:SS [option]"};
inline constexpr OptionDefinition NON_ANDROID_OS_OPTION = {"non_android_os", OptionKind::flag,
                                                           "non android os flag[option]"};
inline constexpr OptionDefinition SYNC_IMAGE_OPTION = {
    "sync", OptionKind::flag, "flush the image and its directory to the device before ok."};
inline constexpr OptionDefinition FORCE_IMAGE_OPTION = {
    "force", OptionKind::flag,
    "write the image to standard output even when it is a terminal [option]"};

inline constexpr OptionDefinition PACK_OPTIONS[] = {
    VERSION_OPTION,
    {"chip", OptionKind::value, "chip id like as QV918A"},
    {"loader", OptionKind::value, "loader file"},
    {"os_image", OptionKind::value, "os firmware"},
    NON_ANDROID_OS_OPTION,
    {"output", OptionKind::value, "update.img filepath"},
    RELEASE_TIME_OPTION,
    SYNC_IMAGE_OPTION,
    FORCE_IMAGE_OPTION,
};
inline constexpr std::string_view PACK_REQUIRED[] = {"chip", "loader", "os_image", "output"};
inline constexpr CommandLine PACK_COMMAND_LINE = {
    {"tolvane pack", "pack update.img tool", PACK_OPTIONS}, PACK_REQUIRED};

inline constexpr OptionDefinition UNPACK_OPTIONS[] = {
    VERSION_OPTION,
    {"update_image", OptionKind::value, "update.img to unpack"},
    {"output", OptionKind::value, "output directory"},
    {"sync", OptionKind::flag, "flush the pieces and their directory to the device before ok."},
};
inline constexpr std::string_view UNPACK_REQUIRED[] = {"update_image", "output"};
inline constexpr CommandLine UNPACK_COMMAND_LINE = {
    {"tolvane unpack", "unpack update.img", UNPACK_OPTIONS}, UNPACK_REQUIRED};

inline constexpr OptionDefinition REPACK_OPTIONS[] = {
    VERSION_OPTION,
    {"update_image", OptionKind::value, "update.img to repack"},
    {"output", OptionKind::value, "update.img filepath, which may be --update_image itself"},
    {"chip", OptionKind::value, "chip id like as QV918A [option]"},
    RELEASE_TIME_OPTION,
    NON_ANDROID_OS_OPTION,
    {"android_os", OptionKind::flag, "android os flag[option]"},
    SYNC_IMAGE_OPTION,
    FORCE_IMAGE_OPTION,
    {"accept_mismatch", OptionKind::flag,
     "reseal an image whose MD5 digest does not match its trailer [option]"},
};
inline constexpr std::string_view REPACK_REQUIRED[] = {"update_image", "output"};
inline constexpr CommandLine REPACK_COMMAND_LINE = {
    {"tolvane repack", "change head fields of update.img in one pass", REPACK_OPTIONS},
    REPACK_REQUIRED};

inline constexpr OptionDefinition EXTRACT_OPTIONS[] = {
    VERSION_OPTION,
    {"update_image", OptionKind::value, "update.img to take the piece from"},
    {"piece", OptionKind::value, "loader, os_image or trailer"},
    {"output", OptionKind::value, "file to write the piece to, - for standard output"},
    {"sync", OptionKind::flag, "flush the piece and its directory to the device before ok."},
    {"force", OptionKind::flag,
     "write the piece to standard output even when it is a terminal [option]"},
    {"accept_mismatch", OptionKind::flag,
     "extract from an image read whole whose MD5 digest does not match its trailer [option]"},
};
inline constexpr std::string_view EXTRACT_REQUIRED[] = {"update_image", "piece", "output"};
inline constexpr CommandLine EXTRACT_COMMAND_LINE = {
    {"tolvane extract", "write one piece of update.img", EXTRACT_OPTIONS}, EXTRACT_REQUIRED};

inline constexpr OptionDefinition INFO_OPTIONS[] = {
    VERSION_OPTION,
    {"update_image", OptionKind::value, "update.img to inspect"},
    {"json", OptionKind::flag, "print the fields as one JSON object"},
    {"pack_args", OptionKind::flag, "print the pack options that rebuild the image, one a line"},
};
inline constexpr std::string_view INFO_REQUIRED[] = {"update_image"};
inline constexpr CommandLine INFO_COMMAND_LINE = {
    {"tolvane info", "inspect update.img", INFO_OPTIONS}, INFO_REQUIRED, true};

inline constexpr OptionDefinition VERIFY_OPTIONS[] = {
    VERSION_OPTION,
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
// repack: a time that is not one, both OS type flags.
std::expected<RepackOptions, std::string> repack_options(const ParsedOptions& parsed);
// extract: a piece that is not one of the three.
std::expected<ExtractOptions, std::string> extract_options(const ParsedOptions& parsed);
std::expected<InfoCommand, std::string> info_options(const ParsedOptions& parsed);
// No image, "-" twice, a bad count.
std::expected<VerifyCommand, std::string> verify_options(const ParsedOptions& parsed);

}  // namespace tolvane
