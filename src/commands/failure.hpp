// How a command that could not do its job says why: one line for standard output. The lines
// for failed file steps are built here only, so that their wording is the same everywhere.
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
#include "tolvane/events.hpp"

namespace tolvane {

// A Failure's line is empty when the command has already said so in its own output.
using Outcome = std::expected<void, Failure>;

inline std::unexpected<Failure> failure(std::string line) {
    return std::unexpected(Failure{std::move(line)});
}

// "cannot read PATH: reason", and likewise for write and create.
std::string cannot_read(const std::string& path, const std::error_code& error);
std::string cannot_write(const std::string& path, const std::error_code& error);
std::string cannot_create(const std::string& path, const std::error_code& error);

// The line for a set of outputs (paths, in order) that could not all take their names, or
// that took them while their directory could not be flushed to the device afterwards.
std::string commit_failure_line(std::span<const std::string> paths, const CommitFailure& failure);

// "cannot create PATH: " and why the checks made before writing refused it.
std::string refusal_line(const std::string& path, const OutputRefusal& refusal);

// The line for a failed copy or digest, naming the file on the side that failed.
std::string stream_failure_line(const StreamError& error, const std::string& source,
                                const std::string& destination);

// The failure for a failed copy or digest; a cancelled one has the cancelled status.
std::unexpected<Failure> stream_failure(const StreamError& error, const std::string& source,
                                        const std::string& destination);

// The line for a source that delivered fewer bytes than were asked for.
std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted);

// The line for a stream that ended inside a piece of the image: at position, before end.
std::string ended_early_line(const std::string& source, std::string_view piece,
                             std::uint64_t position, std::uint64_t end);

}  // namespace tolvane
