// SPDX-License-Identifier: MIT
// verify: the check of info over many images, options.jobs at a time, each report given in
// the order of the images as soon as it and all before it are done.
#include "commands/verify.hpp"

#include <algorithm>

#include "commands/image_check.hpp"
#include "jobs/ordered_jobs.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

// What one job maps at most beside a decoder's own memory: its thread's stack (1 MiB), a
// reader's buffers (1.3 MiB) and a malloc arena's first heap, with room to spare.
constexpr std::uint64_t JOB_ADDRESS_SPACE = 6ull << 20;

}  // namespace

std::expected<std::vector<ImageInfo>, Failure> run_verify(const VerifyOptions& options,
                                                          const EventSink& sink) {
    CommandEvents reported(Command::verify, sink, options);
    // Each job reports nothing (events come on the calling thread only) but stops when
    // cancelled.
    static const EventSink silent;
    std::vector<ImageInfo> reports;
    reports.reserve(options.images.size());
    unsigned jobs = options.jobs == 0 ? usable_processors() : options.jobs;
    // Under an address-space limit (ulimit -v), no more jobs than their stacks and buffers fit
    // in, so that each image gets its line instead of the process running out of memory.
    if (const auto left = address_space_left()) {
        jobs = static_cast<unsigned>(std::clamp<std::uint64_t>(*left / JOB_ADDRESS_SPACE, 1, jobs));
    }
    run_in_order<ImageInfo>(
        options.images.size(), jobs,
        [&](std::size_t index) {
            const std::string& path = options.images[index];
            CommandEvents job(Command::verify, silent, options);
            auto report = check_image_at(path, &job);
            return report ? std::move(*report) : unreadable_report(path, report.error());
        },
        [&](std::size_t index, ImageInfo info) {
            reports.push_back(std::move(info));
            reported.checked(options.images[index], index + 1, options.images.size(),
                             reports.back());
        });
    if (auto going_on = unless_cancelled(reported); !going_on) {
        return std::unexpected(going_on.error());
    }
    return reports;
}

}  // namespace tolvane
