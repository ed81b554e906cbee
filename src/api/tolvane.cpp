// SPDX-License-Identifier: MIT
// The library's C++ calls: the engine's commands, with the caller's sink.
#include "tolvane/tolvane.hpp"

#include "commands/extract.hpp"
#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/repack.hpp"
#include "commands/unpack.hpp"
#include "commands/verify.hpp"
#include "tolvane/version.hpp"

namespace tolvane {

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

UnpackResult unpack_paths(const std::string& output) {
    return unpack_piece_paths(output);
}

std::expected<PackResult, Failure> repack(const RepackOptions& options, const EventSink& events) {
    PackResult result;
    if (auto done = run_repack(options, events, &result); !done) {
        return std::unexpected(done.error());
    }
    return result;
}

std::expected<ExtractResult, Failure> extract(const ExtractOptions& options,
                                              const EventSink& events) {
    ExtractResult result;
    if (auto done = run_extract(options, events, &result); !done) {
        return std::unexpected(done.error());
    }
    return result;
}

std::expected<ImageInfo, Failure> info(const InfoOptions& options, const EventSink& events) {
    auto report = inspect_update_image(options, events);
    if (!report) {
        if (options.report_unreadable && report.error().kind != Unreadable::Kind::cancelled) {
            return unreadable_report(options.update_image, report.error());
        }
        return failure(unreadable_line(options.update_image, report.error()));
    }
    return std::move(*report);
}

std::expected<std::vector<std::string>, Failure> pack_args(const std::string& update_image) {
    return pack_args_at(update_image);
}

std::expected<std::vector<ImageInfo>, Failure> verify(const VerifyOptions& options,
                                                      const EventSink& events) {
    return run_verify(options, events);
}

const char* version() {
    return TOLVANE_VERSION_STRING;
}

}  // namespace tolvane
