// SPDX-License-Identifier: MIT
// Jobs on several threads, results in the order given: every result once, in order, with a
// slow first job, and with no more results waiting than the bound allows; and the processor
// count that sets the default number of jobs.
#include "jobs/ordered_jobs.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Runs numbered jobs through run_in_order and records what reaches the emitting function, then
// checks usable_processors against the processor mask of the process. The job functions run on
// several threads and therefore share only atomics, while the emitting functions append to a plain
// vector, which relies on their calls not overlapping. Counters that jobs update show how many ran
// at once and how far they got ahead of a slow first job.
TEST(OrderedJobs, EveryResultOnceInOrder) {
    // The table covers no jobs at all, a single thread, and more threads than jobs, as in 3 jobs
    // on 64.
    const struct {
        std::size_t count;
        unsigned threads;
    } cases[] = {{0, 4}, {1, 1}, {1, 8}, {5, 1}, {200, 3}, {200, 8}, {3, 64}};
    for (const auto& c : cases) {
        std::vector<std::size_t> emitted;
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> most_running{0};
        run_in_order<std::size_t>(
            c.count, c.threads,
            [&](std::size_t index) {
                const std::size_t now = ++running;
                std::size_t most = most_running.load();
                // Raises the maximum without a lock. A failed exchange reloads most, so the loop
                // ends either when now is stored or when another thread has stored something at
                // least as large.
                while (now > most && !most_running.compare_exchange_weak(most, now)) {
                }
                // Later jobs are quicker, so they tend to finish before earlier ones.
                std::this_thread::sleep_for(std::chrono::microseconds((c.count - index) % 7 * 50));
                --running;
                return index * index;
            },
            [&](std::size_t index, std::size_t result) {
                EXPECT_EQ(result, index * index);
                emitted.push_back(index);
            });
        std::vector<std::size_t> expected(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            expected[i] = i;
        }
        EXPECT_EQ(emitted, expected) << c.count << " jobs on " << c.threads;
        EXPECT_LE(most_running.load(), c.threads);
    }
}

TEST(OrderedJobs, LaterJobsRunWhileTheFirstIsSlowAndWaitWithinTheBound) {
    const unsigned threads = 4;
    // The bound counts the unfinished first job as well, so while job 0 waits, jobs 1 to bound - 1
    // may run. Three times that many jobs leave plenty that must hold back.
    const std::size_t bound = threads * RESULTS_AHEAD_PER_THREAD;
    const std::size_t count = bound * 3;
    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> highest_started{0};
    std::size_t finished_before_first = 0;
    std::size_t highest_before_first = 0;
    std::vector<std::size_t> emitted;
    run_in_order<std::size_t>(
        count, threads,
        [&](std::size_t index) {
            std::size_t highest = highest_started.load();
            while (index > highest && !highest_started.compare_exchange_weak(highest, index)) {
            }
            if (index == 0) {
                // Wait until the others have run as far as the bound lets them.
                const auto give_up = std::chrono::steady_clock::now() + 10s;
                // Job 0 adds itself to finished only after this wait, so bound - 1 is the most the
                // others can reach. The time limit turns a stall into a failed expectation instead
                // of a hang.
                while (finished.load() < bound - 1 && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(1ms);
                }
                // The extra pause gives a job beyond the bound time to start, which
                // highest_started would then show.
                std::this_thread::sleep_for(20ms);
                finished_before_first = finished.load();
                highest_before_first = highest_started.load();
            }
            ++finished;
            return index;
        },
        [&](std::size_t index, std::size_t) { emitted.push_back(index); });
    EXPECT_EQ(finished_before_first, bound - 1);
    EXPECT_EQ(highest_before_first, bound - 1);
    ASSERT_EQ(emitted.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(emitted[i], i);
    }
}

TEST(UsableProcessors, FollowsTheAffinityOfTheProcess) {
#if !TOLVANE_LINUX_CALLS
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
    GTEST_SKIP() << "the portable POSIX build counts the online processors, not the affinity mask";
#endif
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));
    int first = 0;
    // The process may be barred from processor 0, so the first permitted one is looked up; pinning
    // to a forbidden one would fail.
    while (!CPU_ISSET(first, &original)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = usable_processors();
    // The mask is put back before the count is judged, so later tests in this process do not run
    // pinned.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace tolvane
