// SPDX-License-Identifier: MIT
// How a command reports its steps: one call per step, turned into an Event for the caller's
// sink. The copy and digest loops get an observer that reports their progress and stops them
// when the caller's cancel flag is raised or a stop is requested on its stop token.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "copy/stream_copy.hpp"
#include "tolvane/events.hpp"

namespace tolvane {

class CommandEvents final : private PieceObserver {
  public:
    // Reports that the command has started; cancel and stop are the call's requests to end.
    CommandEvents(Command command, const EventSink& sink, const std::atomic<bool>* cancel,
                  std::stop_token stop);
    template <class Options>
    CommandEvents(Command command, const EventSink& sink, const Options& options)
        : CommandEvents(command, sink, options.cancel, options.stop) {}
    CommandEvents(const CommandEvents&) = delete;
    CommandEvents& operator=(const CommandEvents&) = delete;

    void writing_head();
    void writing_file(const std::string& path, std::uint64_t total);
    void digesting(const std::string& path, std::uint64_t total);
    void ok(const std::string& path);
    void checked(const std::string& path, std::uint64_t done, std::uint64_t total,
                 const ImageInfo& image);

    // For the copy or digest the last writing_file or digesting step announced.
    PieceObserver* observer() { return this; }
    bool cancelled() const override;
    // The call's cancel request, for a source that waits for a pipe: the caller's flag, else
    // one raised when a stop is requested on the token; none when the call has neither.
    const std::atomic<bool>* cancel_flag() const;

  private:
    // A step whose progress the observer reports from here on.
    void begin_run(Step step, const std::string& path, std::uint64_t total);
    void emit(Step step, const std::string& path, std::uint64_t done, std::uint64_t total,
              const ImageInfo* image = nullptr);
    void advanced(std::uint64_t done) override;

    Command command_;
    const EventSink& sink_;
    const std::atomic<bool>* cancel_;
    std::stop_token stop_;
    struct RaiseFlag {
        std::atomic<bool>* flag;
        void operator()() const noexcept { flag->store(true, std::memory_order_relaxed); }
    };
    std::atomic<bool> stop_flag_{false};
    // Made with the object: on a token without a stop state it does nothing. (Emplaced into
    // an optional later, its reset reads to g++ 14 as a use of an uninitialised stop state.)
    std::stop_callback<RaiseFlag> on_stop_;
    std::string path_;
    std::uint64_t total_ = 0;
    std::uint64_t next_report_ = 0;
};

// The observer of a copy that goes on with a step part way through: its progress counts on
// from the bytes the step had before it.
class ProgressAfter final : public PieceObserver {
  public:
    ProgressAfter(PieceObserver& step, std::uint64_t before) : step_(step), before_(before) {}
    void advanced(std::uint64_t done) override { step_.advanced(before_ + done); }
    bool cancelled() const override { return step_.cancelled(); }

  private:
    PieceObserver& step_;
    std::uint64_t before_;
};

}  // namespace tolvane
