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
#include "format/chip_code.hpp"
#include "tolvane/events.hpp"

namespace tolvane {

// A Failure's line is empty when the command has already said so in its own output.
using Outcome = std::expected<void, Failure>;

// The system's error that a cause found by looking (not by a failed system call) stands for.
std::error_code implied_error(Cause cause);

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

// The cause a system error stands for: a missing file, a full disk, a refused access, or io.
Cause cause_of(const std::error_code& error);

// "invalid chip ['NAME']": a chip name that gives no chip code.
std::string invalid_chip_line(const std::string& chip);

// "get version failed" and, on a second line, the marker the chip looks for in the OS image
// and where, with what the OS image (named by os_image, e.g. "os.img") holds instead.
Failure no_version_line(const std::string& chip_name, ChipCode chip,
                        std::span<const std::uint8_t> os_image_start, const std::string& os_image);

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

// The line for a source that delivered fewer bytes than were asked for.
Failure short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted);

// The line for a stream that ended inside a piece of the image: at position, before end.
Failure ended_early_line(const std::string& source, std::string_view piece, std::uint64_t position,
                         std::uint64_t end);

}  // namespace tolvane
