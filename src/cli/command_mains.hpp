// SPDX-License-Identifier: MIT
// The commands as the command line runs them: the library's call with the events shown as
// lines, and the result printed.
#pragma once

#include "cli/command_options.hpp"
#include "commands/failure.hpp"

namespace tolvane {

Outcome pack_main(const PackOptions& options);
Outcome unpack_main(const UnpackOptions& options);
Outcome repack_main(const RepackOptions& options);
Outcome extract_main(const ExtractOptions& options);
// The report as lines or as JSON; an image that is not sound is a failure with no line.
Outcome info_main(const InfoCommand& command);
// A line per image as it is checked, then the summary (not with json); an image that is not
// sound is a failure with no line.
Outcome verify_main(const VerifyCommand& command);

// The report as aligned "name: value" lines and the closing verdict.
std::vector<std::string> info_lines(const ImageInfo& report);

}  // namespace tolvane
