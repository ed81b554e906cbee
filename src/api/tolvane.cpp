// The library's C++ calls: the engine's commands, with the caller's sink.
#include "tolvane/tolvane.hpp"

#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/unpack.hpp"
#include "commands/verify.hpp"
#include "tolvane/version.hpp"

namespace tolvane {
namespace {

// Turns the reason an image could not be read into a public Cause. A refusal that carries no error
// code counts as invalid_argument, and no_digest falls through to other.
Cause unreadable_cause(const Unreadable& unreadable) {
    switch (unreadable.kind) {
        case Unreadable::Kind::missing:
            return Cause::not_found;
        case Unreadable::Kind::refused:
            return unreadable.error ? cause_of(unreadable.error) : Cause::invalid_argument;
        case Unreadable::Kind::read_failed:
            return cause_of(unreadable.error);
        case Unreadable::Kind::ended_early:
            return Cause::io;
        case Unreadable::Kind::cancelled:
            return Cause::cancelled;
        case Unreadable::Kind::no_digest:
            break;
    }
    return Cause::other;
}

}  // namespace

// run_pack fills result through the pointer and reports only success or failure, so result is
// handed back only once the run has succeeded. unpack follows the same pattern.
std::expected<PackResult, Failure> pack(const PackOptions& options, const EventSink& events) {
    PackResult result;
    if (auto done = run_pack(options, events, &result); !done) {
        return std::unexpected(done.error());
    }
    return result;
}

std::expected<UnpackResult, Failure> unpack(const UnpackOptions& options, const EventSink& events) {
    UnpackResult result;
    if (auto done = run_unpack(options, events, &result); !done) {
        return std::unexpected(done.error());
    }
    return result;
}

std::expected<ImageInfo, Failure> info(const InfoOptions& options, const EventSink& events) {
    auto report = inspect_update_image(options, events);
    if (!report) {
        // Only a cancelled read gives Status::cancelled; each other kind counts as failed, and
        // cause tells them apart.
        const Status status =
            report.error().kind == Unreadable::Kind::cancelled ? Status::cancelled : Status::failed;
        const Cause cause = unreadable_cause(report.error());
        // When the read left no error code, one is derived from the cause, so cause and code
        // agree.
        return std::unexpected(
            Failure{unreadable_line(options.update_image, report.error()), status, cause,
                    report.error().error ? report.error().error : implied_error(cause)});
    }
    // The return type differs from report's, so without the move the whole ImageInfo would be
    // copied.
    return std::move(*report);
}

std::expected<std::vector<ImageInfo>, Failure> verify(const VerifyOptions& options,
                                                      const EventSink& events) {
    return run_verify(options, events);
}

const char* version() {
    return TOLVANE_VERSION_STRING;
}

}  // namespace tolvane
