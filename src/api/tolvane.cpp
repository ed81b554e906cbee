// The library's C++ calls: the commands' own runs, with the caller's sink.
#include "tolvane/tolvane.hpp"

#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/unpack.hpp"
#include "jobs/ordered_jobs.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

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
    const auto report = inspect_update_image(options, events);
    if (!report) {
        const Status status =
            report.error().kind == Unreadable::Kind::cancelled ? Status::cancelled : Status::failed;
        return std::unexpected(Failure{unreadable_line(options.update_image, report.error()),
                                       status, unreadable_cause(report.error()),
                                       report.error().error
                                           ? report.error().error
                                           : implied_error(unreadable_cause(report.error()))});
    }
    return image_info(*report);
}

std::expected<std::vector<ImageInfo>, Failure> verify(const VerifyOptions& options,
                                                      const EventSink& events) {
    CommandEvents reported(Command::verify, events, options.cancel);
    reported.start();
    // Each job reports nothing (events come on the calling thread only) but stops when
    // cancelled.
    static const EventSink silent;
    std::vector<ImageInfo> reports;
    reports.reserve(options.images.size());
    run_in_order<ImageInfo>(
        options.images.size(), options.jobs == 0 ? usable_processors() : options.jobs,
        [&](std::size_t index) {
            const std::string& path = options.images[index];
            CommandEvents job(Command::verify, silent, options.cancel);
            const auto report = check_image_at(path, &job);
            if (report) {
                return image_info(*report);
            }
            ImageInfo info = image_info(unreadable_report(path, report.error()));
            info.unreadable = unreadable_reason(report.error());
            return info;
        },
        [&](std::size_t index, ImageInfo info) {
            reports.push_back(std::move(info));
            reported.checked(options.images[index], index + 1, options.images.size(),
                             reports.back());
        });
    if (options.cancel != nullptr && options.cancel->load()) {
        return std::unexpected(Failure{"cancelled", Status::cancelled, Cause::cancelled});
    }
    return reports;
}

const char* version() {
    return TOLVANE_VERSION;
}

}  // namespace tolvane
