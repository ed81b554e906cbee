// The library's C++ calls: the commands' own runs, with the caller's sink.
#include "tolvane/tolvane.hpp"

#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/unpack.hpp"

namespace tolvane {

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
        return std::unexpected(
            Failure{unreadable_line(options.update_image, report.error()), status});
    }
    return image_info(*report);
}

const char* version() {
    return TOLVANE_VERSION;
}

}  // namespace tolvane
