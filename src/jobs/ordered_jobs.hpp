// SPDX-License-Identifier: MIT
// Runs independent jobs on several threads and hands their results back in the order the jobs
// were given, each as soon as it and all before it are done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "jobs/threads.hpp"

namespace tolvane {

// Results that may wait to be handed back, per thread: finished jobs behind a slow one are
// kept, but not without bound.
inline constexpr std::size_t RESULTS_AHEAD_PER_THREAD = 64;

// Calls run(i) for every i in [0, count) on up to `threads` threads, and emit(i, result) on
// the calling thread in increasing i. Threads that cannot start leave their share to the
// others; when none starts, the calling thread runs every job itself.
template <class Result, class Run, class Emit>
void run_in_order(std::size_t count, unsigned threads, Run&& run, Emit&& emit) {
    if (count == 0) {
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
    struct Shared {
        Shared(Run& run, std::size_t count, std::size_t window)
            : run(run), count(count), window(window), slots(window) {}
        Run& run;
        const std::size_t count;
        const std::size_t window;
        Mutex mutex;
        Signal changed;
        std::size_t next = 0;                      // the next job to start
        std::size_t emitted = 0;                   // results handed back so far
        std::vector<std::optional<Result>> slots;  // result i waits in slots[i % window]
    } shared(run, count, std::min(count, std::size_t{threads} * RESULTS_AHEAD_PER_THREAD));

    const auto work = [](void* context) {
        Shared& s = *static_cast<Shared*>(context);
        s.mutex.lock();
        for (;;) {
            while (s.next < s.count && s.next >= s.emitted + s.window) {
                s.changed.wait(s.mutex);
            }
            if (s.next >= s.count) {
                break;
            }
            const std::size_t index = s.next++;
            s.mutex.unlock();
            Result result = s.run(index);
            s.mutex.lock();
            s.slots[index % s.window] = std::move(result);
            s.changed.notify_all();
        }
        s.mutex.unlock();
    };

    std::vector<Thread> started;
    started.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        auto thread = Thread::start(work, &shared);
        if (!thread) {
            break;
        }
        started.push_back(std::move(*thread));
    }
    if (started.empty()) {
        for (std::size_t index = 0; index < count; ++index) {
            emit(index, run(index));
        }
        return;
    }
    for (std::size_t index = 0; index < count; ++index) {
        std::optional<Result> result;
        {
            Held held(shared.mutex);
            std::optional<Result>& slot = shared.slots[index % shared.window];
            while (!slot) {
                shared.changed.wait(shared.mutex);
            }
            result = std::move(slot);
            slot.reset();
            ++shared.emitted;
            shared.changed.notify_all();
        }
        emit(index, std::move(*result));
    }
}

}  // namespace tolvane
