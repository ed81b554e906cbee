// SPDX-License-Identifier: MIT
#include "commands/events.hpp"

#include <utility>

namespace tolvane {
namespace {

// Progress is reported once a MiB and at the end, so that a sink that does real work per
// event (a script's callback) does not slow the copy.
constexpr std::uint64_t PROGRESS_EVERY = 1024 * 1024;

}  // namespace

// Turns the steps of a command into Events for the sink and answers whether the call was
// cancelled. The start event goes out during construction, so the sink must be usable by then.
// writing_file and digesting go through begin_run, which stores the path, total and threshold that
// advanced later reads, so a step has to be announced before its copy runs.
CommandEvents::CommandEvents(Command command, const EventSink& sink,
                             const std::atomic<bool>* cancel, std::stop_token stop)
    : command_(command),
      sink_(sink),
      cancel_(cancel),
      stop_(std::move(stop)),
      on_stop_(stop_, RaiseFlag{&stop_flag_}) {
    emit(Step::start, "", 0, 0);
}

const std::atomic<bool>* CommandEvents::cancel_flag() const {
    return cancel_ != nullptr ? cancel_ : stop_.stop_possible() ? &stop_flag_ : nullptr;
}

void CommandEvents::emit(Step step, const std::string& path, std::uint64_t done,
                         std::uint64_t total, const ImageInfo* image) {
    if (sink_) {
        sink_(Event{command_, step, path, done, total, image});
    }
}

void CommandEvents::writing_head() {
    emit(Step::writing_head, "", 0, 0);
}

void CommandEvents::writing_file(const std::string& path, std::uint64_t total) {
    begin_run(Step::writing_file, path, total);
}

void CommandEvents::digesting(const std::string& path, std::uint64_t total) {
    begin_run(Step::digesting, path, total);
}

void CommandEvents::begin_run(Step step, const std::string& path, std::uint64_t total) {
    path_ = path;
    total_ = total;
    next_report_ = PROGRESS_EVERY;
    emit(step, path, 0, total);
}

void CommandEvents::ok(const std::string& path) {
    emit(Step::ok, path, 0, 0);
}

void CommandEvents::checked(const std::string& path, std::uint64_t done, std::uint64_t total,
                            const ImageInfo& image) {
    emit(Step::checked, path, done, total, &image);
}

bool CommandEvents::cancelled() const {
    // Relaxed order is enough because the flag is only polled and publishes no other data.
    return (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) ||
           stop_.stop_requested();
}

void CommandEvents::advanced(std::uint64_t done) {
    // Stays silent only below both marks. With a total of 2.5 MiB and pieces of 256 KiB, events
    // come at 1, 2 and 2.5 MiB. The next mark counts from done, so one large jump gives one event.
    if (done < next_report_ && done < total_) {
        return;
    }
    next_report_ = done + PROGRESS_EVERY;
    emit(Step::progress, path_, done, total_);
}

}  // namespace tolvane
