// The commands as the command line runs them: options from the parsed words, the library's
// call with the events shown as lines, and the result printed.
#pragma once

#include <expected>
#include <string>

#include "cli/option_parser.hpp"
#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/unpack.hpp"
#include "commands/verify.hpp"

namespace tolvane {

// pack_options, with the packing time from SOURCE_DATE_EPOCH (the reproducible-builds
// convention) when --release_time gives none; a malformed value is a usage error.
std::expected<PackOptions, std::string> pack_command_options(const ParsedOptions& parsed);

Outcome pack_main(const PackOptions& options);
Outcome unpack_main(const UnpackOptions& options);
// The report as lines or as JSON; an image that is not sound is a failure with no line.
Outcome info_main(const InfoOptions& options);
// A line per image as it is checked, then the summary (not with json); an image that is not
// sound is a failure with no line.
Outcome verify_main(const VerifyOptions& options);

}  // namespace tolvane
