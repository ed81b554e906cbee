// SPDX-License-Identifier: MIT
// The commands as the command line runs them: the library's call with the events shown as
// lines, and the result printed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/command_options.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// How a command ended. A Failure's line is empty when the command has already said so in its
// own output; the status is the same whatever its cause.
using Outcome = std::expected<void, Failure>;

// A failure whose line the command has printed already (or that has none to print).
inline std::unexpected<Failure> said_failure() {
    return std::unexpected(Failure{});
}

Outcome pack_main(const PackOptions& options);
Outcome unpack_main(const UnpackOptions& options);
Outcome repack_main(const RepackOptions& options);
Outcome extract_main(const ExtractOptions& options);
// The report as lines or as JSON; an image that is not sound is a failure with no line.
Outcome info_main(const InfoCommand& command);
// A line per image as it is checked, then the summary (not with json); an image that is not
// sound is a failure with no line.
Outcome verify_main(const VerifyCommand& command);

}  // namespace tolvane
