// SPDX-License-Identifier: MIT
#include "commands/failure.hpp"

#include <cerrno>

#include "commands/events.hpp"
#include "files/file.hpp"
#include "format/size_text.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

Failure cannot(const char* step, const std::string& path, const std::error_code& error) {
    return {std::string("cannot ") + step + " " + path + ": " + error_text(error), cause_of(error),
            error};
}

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

Failure no_version_line(const std::string& chip_name, ChipCode chip,
                        std::span<const std::uint8_t> os_image_start, const std::string& os_image) {
    std::string hint;
    if (is_flax_chip(chip)) {
        hint = chip_name + " expects the tag QVflaxFW at offsets 504-511 of the OS image";
        if (has_package_tag(os_image_start)) {
            hint += "; " + os_image + " is an Android package (tag QVAF at offset 0)";
        } else if (os_image_start.size() < SECTOR_SIZE) {
            hint += "; " + os_image + " is only " + std::to_string(os_image_start.size()) +
                    " bytes long";
        }
    } else {
        hint = chip_name +
               " expects an Android package as OS image: the tag QVAF at offset 0, the version "
               "at offset 132";
        if (has_flax_sector_tag(os_image_start)) {
            hint += "; " + os_image + " is a flax-class image (tag QVflaxFW at offsets 504-511)";
        }
    }
    return {"get version failed\n" + hint, Cause::invalid_argument,
            implied_error(Cause::invalid_argument)};
}

std::string invalid_chip_line(const std::string& chip) {
    // The name as a one-item list literal, as the refusal has always shown it: ['QV1'].
    const bool double_quoted =
        chip.find('\'') != std::string::npos && chip.find('"') == std::string::npos;
    const char quote = double_quoted ? '"' : '\'';
    std::string text = "invalid chip [";
    text += quote;
    for (char c : chip) {
        if (c == '\\' || c == quote) {
            text += '\\';
        }
        text += c;
    }
    return text + quote + "]";
}

std::error_code implied_error(Cause cause) {
    switch (cause) {
        case Cause::not_found:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case Cause::not_a_directory:
            return std::make_error_code(std::errc::not_a_directory);
        default:
            break;
    }
    return {};
}

Cause cause_of(const std::error_code& error) {
    const std::error_condition condition = error.default_error_condition();
    if (condition == std::errc::no_such_file_or_directory) {
        return Cause::not_found;
    }
    bool over_quota = false;
#ifdef EDQUOT
    over_quota = condition == std::error_condition(EDQUOT, std::generic_category());
#endif
    if (condition == std::errc::no_space_on_device || condition == std::errc::file_too_large ||
        over_quota) {
        return Cause::no_room;
    }
    if (condition == std::errc::permission_denied ||
        condition == std::errc::operation_not_permitted) {
        return Cause::permission;
    }
    if (condition == std::errc::not_a_directory) {
        return Cause::not_a_directory;
    }
    if (condition == std::errc::operation_canceled) {
        return Cause::cancelled;
    }
    return Cause::io;
}

Outcome unless_cancelled(const CommandEvents& events) {
    if (events.cancelled()) {
        return failure(Failure{"cancelled", Cause::cancelled});
    }
    return {};
}

Failure cannot_read(const std::string& path, const std::error_code& error) {
    // A wait for a pipe ended by the call's cancel request.
    if (error == std::errc::operation_canceled) {
        return {"cancelled", Cause::cancelled};
    }
    return cannot("read", path, error);
}

Failure cannot_write(const std::string& path, const std::error_code& error) {
    return cannot("write", path, error);
}

Failure cannot_create(const std::string& path, const std::error_code& error) {
    return cannot("create", path, error);
}

Failure commit_failure_line(std::span<const std::string> paths, const CommitFailure& failure) {
    if (!failure.in_place) {
        return cannot_write(paths[failure.index], failure.error);
    }
    std::string names;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    }
    return {names + (paths.size() == 1 ? " is" : " are") +
                " in place but could not be flushed to the device: " + error_text(failure.error),
            cause_of(failure.error), failure.error};
}

namespace {

std::string refusal_text(const std::string& path, const OutputRefusal& refusal) {
    const std::string start = "cannot create " + path + ": ";
    const auto bytes = [](std::uint64_t count) {
        return std::to_string(count) + " bytes (" + human_size(count) + ")";
    };
    const std::string too_large = error_text(std::make_error_code(std::errc::file_too_large));
    switch (refusal.cause) {
        case OutputRefusal::Cause::directory_not_writable:
            return start + "the directory " + refusal.directory +
                   " is not writable: " + error_text(refusal.error);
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
    return start + error_text(std::make_error_code(std::errc::no_space_on_device)) + ": " +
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
    return {"cannot compute the MD5 digest of " + source, Cause::other};
}

std::unexpected<Failure> stream_failure(const StreamError& error, const std::string& source,
                                        const std::string& destination) {
    return failure(stream_failure_line(error, source, destination));
}

Failure short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return {source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
                " bytes",
            Cause::io};
}

Failure ended_early_line(const std::string& source, std::string_view piece, std::uint64_t position,
                         std::uint64_t end) {
    return {source + " ended early, in the " + std::string(piece) + ": got " +
                std::to_string(position) + " of " + std::to_string(end) + " bytes",
            Cause::not_an_image};
}

}  // namespace tolvane
