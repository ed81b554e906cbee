// SPDX-License-Identifier: MIT
// How a command that could not do its job says why: a Failure, its one line for standard
// output with its cause and the system's error. The failures of file steps are built here
// only, so that their wording is the same everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "copy/stream_copy.hpp"
#include "files/output_checks.hpp"
#include "files/replacement_file.hpp"
#include "report/failure_lines.hpp"
#include "tolvane/events.hpp"

namespace tolvane {

// A Failure's line is empty when the command has already said so in its own output.
using Outcome = std::expected<void, Failure>;

inline std::unexpected<Failure> failure(std::string line, Cause cause = Cause::other) {
    return std::unexpected(Failure{std::move(line), cause, implied_error(cause)});
}

inline std::unexpected<Failure> failure(Failure built) {
    return std::unexpected(std::move(built));
}

class CommandEvents;

// Stops a command whose call was cancelled once its last copy had made its last check (from
// the last progress event, say): no output takes its name after a cancel was seen.
Outcome unless_cancelled(const CommandEvents& events);

// "cannot read PATH: reason", and likewise for write and create.
Failure cannot_read(const std::string& path, const std::error_code& error);
Failure cannot_write(const std::string& path, const std::error_code& error);
Failure cannot_create(const std::string& path, const std::error_code& error);

// The line for a set of outputs (paths, in order) that could not all take their names, or
// that took them while their directory could not be flushed to the device afterwards.
Failure commit_failure_line(std::span<const std::string> paths, const CommitFailure& failure);

// "cannot create PATH: " and why the checks made before writing refused it.
Failure refusal_line(const std::string& path, const OutputRefusal& refusal);

// The line for a failed copy or digest, naming the file on the side that failed.
Failure stream_failure_line(const StreamError& error, const std::string& source,
                            const std::string& destination);

// The failure for a failed copy or digest.
std::unexpected<Failure> stream_failure(const StreamError& error, const std::string& source,
                                        const std::string& destination);

}  // namespace tolvane
