// SPDX-License-Identifier: MIT
#include "commands/failure.hpp"

#include "commands/events.hpp"
#include "files/file.hpp"
#include "format/size_text.hpp"

namespace tolvane {
namespace {

// Builds the Failure for each kind of file trouble: its line, its cause and its error code.
// refusal_line assembles a refused output from three helpers that each switch over the same
// causes, so a cause added to OutputRefusal needs a place in all three, or it is reported as a
// lack of space. Copy failures are sorted by the side that failed and reuse the read and write
// lines.
Cause refusal_cause(OutputRefusal::Cause cause) {
    switch (cause) {
        case OutputRefusal::Cause::directory_not_writable:
        case OutputRefusal::Cause::sticky_directory:
            return Cause::permission;
        case OutputRefusal::Cause::file_too_large:
        case OutputRefusal::Cause::process_file_limit:
        case OutputRefusal::Cause::no_space:
            break;
    }
    return Cause::no_room;
}

// Only an unwritable directory passes on the error stored in the refusal. The other causes are
// given a standard code that matches their line.
std::error_code refusal_error(const OutputRefusal& refusal) {
    switch (refusal.cause) {
        case OutputRefusal::Cause::directory_not_writable:
            return refusal.error;
        case OutputRefusal::Cause::sticky_directory:
            return std::make_error_code(std::errc::operation_not_permitted);
        case OutputRefusal::Cause::file_too_large:
        case OutputRefusal::Cause::process_file_limit:
            return std::make_error_code(std::errc::file_too_large);
        case OutputRefusal::Cause::no_space:
            break;
    }
    return std::make_error_code(std::errc::no_space_on_device);
}

}  // namespace

// Uses the same line and cause as a copy stopped midway, so a caller sees one kind of cancellation
// whichever check noticed it.
Outcome unless_cancelled(const CommandEvents& events) {
    if (events.cancelled()) {
        return failure(Failure{"cancelled", Cause::cancelled});
    }
    return {};
}

Failure cannot_read(const std::string& path, const std::error_code& error) {
    return cannot_read_line(path, error, error_text);
}

Failure cannot_write(const std::string& path, const std::error_code& error) {
    return cannot_line("write", path, error, error_text);
}

Failure cannot_create(const std::string& path, const std::error_code& error) {
    return cannot_line("create", path, error, error_text);
}

Failure commit_failure_line(std::span<const std::string> paths, const CommitFailure& failure) {
    // When the outputs did not take their names, only the one at failure.index is blamed, so paths
    // must have the order used for the commit. Once they are in place, the failed flush concerns
    // the whole set and all of them are named.
    if (!failure.in_place) {
        return cannot_write(paths[failure.index], failure.error);
    }
    std::string names;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // One path gives "a", two give "a and b", three give "a, b and c".
        names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    }
    return {
        names + (paths.size() == 1 ? " is" : " are") +
            " in place but could not be flushed to the device: " + describe_error(failure.error),
        cause_of(failure.error), failure.error};
}

namespace {

// The meaning of refusal.limit depends on the cause: the largest file the file system holds, the
// file-size limit of the process, or the free space. The first two are printed as exact byte
// counts, since a rounded size could look equal to the limit it exceeds.
std::string refusal_text(const std::string& path, const OutputRefusal& refusal) {
    const std::string start = "cannot create " + path + ": ";
    const auto bytes = [](std::uint64_t count) {
        return std::to_string(count) + " bytes (" + human_size(count) + ")";
    };
    const std::string too_large = describe_error(std::make_error_code(std::errc::file_too_large));
    switch (refusal.cause) {
        case OutputRefusal::Cause::directory_not_writable:
            return start + "the directory " + refusal.directory +
                   " is not writable: " + describe_error(refusal.error);
        case OutputRefusal::Cause::sticky_directory:
            return start + "it belongs to another user, and in the sticky directory " +
                   refusal.directory + " only its owner may replace it";
        case OutputRefusal::Cause::file_too_large:
            return start + too_large + ": the file would be " + bytes(refusal.needed) +
                   ", and the " + refusal.file_system + " file system of " + refusal.directory +
                   " holds at most " + std::to_string(refusal.limit) +
                   " bytes in one file; use exFAT or another file system";
        case OutputRefusal::Cause::process_file_limit:
            return start + too_large + ": the file would be " + bytes(refusal.needed) +
                   ", over the file-size limit of this process, " + std::to_string(refusal.limit) +
                   " bytes (ulimit -f)";
        case OutputRefusal::Cause::no_space:
            break;
    }
    // Reached by the break of no_space. The closing remark appears only when a file is being
    // replaced, because the old and the new one then take up space at the same time.
    return start + describe_error(std::make_error_code(std::errc::no_space_on_device)) + ": " +
           human_size(refusal.needed) + " are needed in " + refusal.directory + " and " +
           human_size(refusal.limit) + " are free" +
           (refusal.replaces ? " (the old file stays until the new one is complete)" : "");
}

}  // namespace

Failure refusal_line(const std::string& path, const OutputRefusal& refusal) {
    return {refusal_text(path, refusal), refusal_cause(refusal.cause), refusal_error(refusal)};
}

Failure stream_failure_line(const StreamError& error, const std::string& source,
                            const std::string& destination) {
    // A cancelled copy names no file. The digest side leaves the switch and is reported against
    // the source, without a system error being passed on.
    switch (error.side) {
        case StreamError::Side::read:
            return cannot_read(source, error.error);
        case StreamError::Side::write:
            return cannot_write(destination, error.error);
        case StreamError::Side::cancelled:
            return {"cancelled", Cause::cancelled};
        case StreamError::Side::digest:
            break;
    }
    return digest_failure_line(source);
}

// Returning std::unexpected rather than an Outcome lets callers return this directly from
// functions with any value type, as long as their error is a Failure.
std::unexpected<Failure> stream_failure(const StreamError& error, const std::string& source,
                                        const std::string& destination) {
    return failure(stream_failure_line(error, source, destination));
}

}  // namespace tolvane
