// SPDX-License-Identifier: MIT
// Threads on POSIX hosts: pthreads, and the affinity mask from sched_getaffinity on Linux.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <utility>

#include "jobs/threads.hpp"
#include "tolvane/process.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane {
namespace {

// The jobs' frames are shallow; a small stack keeps many jobs cheap.
constexpr std::size_t STACK_SIZE = 1024 * 1024;

struct Start {
    Thread::Entry entry;
    void* context;
};

extern "C" void* run_entry(void* start) {
    const Start what = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    what.entry(what.context);
    return nullptr;
}

}  // namespace

Mutex::~Mutex() {
    ::pthread_mutex_destroy(&mutex_);
}

void Mutex::lock() {
    ::pthread_mutex_lock(&mutex_);
}

void Mutex::unlock() {
    ::pthread_mutex_unlock(&mutex_);
}

Signal::~Signal() {
    ::pthread_cond_destroy(&condition_);
}

void Signal::wait(Mutex& held) {
    ::pthread_cond_wait(&condition_, &held.mutex_);
}

void Signal::notify_all() {
    ::pthread_cond_broadcast(&condition_);
}

std::optional<Thread> Thread::start(Entry entry, void* context) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return std::nullopt;
    }
    ::pthread_attr_setstacksize(&attributes, STACK_SIZE);
    auto* start = new (std::nothrow) Start{entry, context};
    if (start == nullptr) {
        return std::nullopt;
    }
    // The new thread starts with every signal held back, so that an interrupt always reaches
    // the thread that started the work: the one that holds interrupts back around a commit.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t handle{};
    const int started = ::pthread_create(&handle, &attributes, run_entry, start);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete start;
        return std::nullopt;
    }
    return Thread(handle);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread::~Thread() {
    if (joinable_) {
        ::pthread_join(handle_, nullptr);
    }
}

void Thread::detach() {
    if (std::exchange(joinable_, false)) {
        ::pthread_detach(handle_);
    }
}

unsigned usable_processors() {
#if TOLVANE_LINUX_CALLS
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    // More processors than a cpu_set_t holds, or no affinity call: those that are online.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::optional<std::uint64_t> address_space_left() {
#if defined(RLIMIT_AS) && TOLVANE_LINUX_CALLS
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    // The first number of statm is the size of the address space in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return std::nullopt;
    }
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!read || page <= 0) {
        return std::nullopt;
    }
    const std::uint64_t used = pages * static_cast<std::uint64_t>(page);
    return used < limit.rlim_cur ? limit.rlim_cur - used : 0;
#else
    return std::nullopt;
#endif
}

void share_malloc_arena_under_address_limit() {
#if defined(__GLIBC__)
    if (address_space_left()) {
        ::mallopt(M_ARENA_MAX, 1);
    }
#endif
}

}  // namespace tolvane
