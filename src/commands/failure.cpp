#include "commands/failure.hpp"

#include "files/file.hpp"
#include "format/size_text.hpp"

namespace tolvane {
namespace {

std::string cannot(const char* step, const std::string& path, const std::error_code& error) {
    return std::string("cannot ") + step + " " + path + ": " + describe(error);
}

}  // namespace

std::string cannot_read(const std::string& path, const std::error_code& error) {
    return cannot("read", path, error);
}

std::string cannot_write(const std::string& path, const std::error_code& error) {
    return cannot("write", path, error);
}

std::string cannot_create(const std::string& path, const std::error_code& error) {
    return cannot("create", path, error);
}

std::string commit_failure_line(std::span<const std::string> paths, const CommitFailure& failure) {
    if (!failure.in_place) {
        return cannot_write(paths[failure.index], failure.error);
    }
    std::string names;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    }
    return names + (paths.size() == 1 ? " is" : " are") +
           " in place but could not be flushed to the device: " + describe(failure.error);
}

std::string refusal_line(const std::string& path, const OutputRefusal& refusal) {
    const std::string start = "cannot create " + path + ": ";
    const auto bytes = [](std::uint64_t count) {
        return std::to_string(count) + " bytes (" + human_size(count) + ")";
    };
    const std::string too_large = describe(std::make_error_code(std::errc::file_too_large));
    switch (refusal.cause) {
        case OutputRefusal::Cause::directory_not_writable:
            return start + "the directory " + refusal.directory +
                   " is not writable: " + describe(refusal.error);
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
    return start + describe(std::make_error_code(std::errc::no_space_on_device)) + ": " +
           human_size(refusal.needed) + " are needed in " + refusal.directory + " and " +
           human_size(refusal.limit) + " are free" +
           (refusal.replaces ? " (the old file stays until the new one is complete)" : "");
}

std::string stream_failure_line(const StreamError& error, const std::string& source,
                                const std::string& destination) {
    switch (error.side) {
        case StreamError::Side::read:
            return cannot_read(source, error.error);
        case StreamError::Side::write:
            return cannot_write(destination, error.error);
        case StreamError::Side::cancelled:
            return "cancelled";
        case StreamError::Side::digest:
            break;
    }
    return "cannot compute the MD5 digest of " + source;
}

std::unexpected<Failure> stream_failure(const StreamError& error, const std::string& source,
                                        const std::string& destination) {
    const Status status =
        error.side == StreamError::Side::cancelled ? Status::cancelled : Status::failed;
    return std::unexpected(Failure{stream_failure_line(error, source, destination), status});
}

std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes";
}

std::string ended_early_line(const std::string& source, std::string_view piece,
                             std::uint64_t position, std::uint64_t end) {
    return source + " ended early, in the " + std::string(piece) + ": got " +
           std::to_string(position) + " of " + std::to_string(end) + " bytes";
}

}  // namespace tolvane
