// SPDX-License-Identifier: MIT
// Threads on Windows: Win32 threads, slim reader/writer locks and condition variables, and
// the process affinity mask.
#include <bit>
#include <new>
#include <utility>

#include "jobs/threads.hpp"
#include "tolvane/process.hpp"

namespace tolvane {
namespace {

// The jobs' frames are shallow; a small stack keeps many jobs cheap.
constexpr SIZE_T STACK_SIZE = 1024 * 1024;

// Carries two values through CreateThread's single pointer. The new thread frees it, or start does
// when no thread was made.
struct Start {
    Thread::Entry entry;
    void* context;
};

DWORD WINAPI run_entry(LPVOID start) {
    const Start what = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    what.entry(what.context);
    return 0;
}

}  // namespace

Mutex::~Mutex() = default;

void Mutex::lock() {
    ::AcquireSRWLockExclusive(&lock_);
}

void Mutex::unlock() {
    ::ReleaseSRWLockExclusive(&lock_);
}

Signal::~Signal() = default;

// The final 0 says that the lock is held in exclusive mode, as Mutex::lock takes it.
void Signal::wait(Mutex& held) {
    ::SleepConditionVariableSRW(&condition_, &held.lock_, INFINITE, 0);
}

void Signal::notify_all() {
    ::WakeAllConditionVariable(&condition_);
}

std::optional<Thread> Thread::start(Entry entry, void* context) {
    auto* start = new (std::nothrow) Start{entry, context};
    if (start == nullptr) {
        return std::nullopt;
    }
    // With this flag STACK_SIZE is the address space reserved; without it, the size would set the
    // memory committed at the start.
    const HANDLE handle = ::CreateThread(nullptr, STACK_SIZE, run_entry, start,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        delete start;
        return std::nullopt;
    }
    return Thread(handle);
}

Thread::Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Blocks until entry returns, so whatever context points to must outlive the handle. run_in_order
// declares its threads after their shared state, so they are joined first.
Thread::~Thread() {
    if (handle_ != nullptr) {
        ::WaitForSingleObject(handle_, INFINITE);
        ::CloseHandle(handle_);
    }
}

void Thread::detach() {
    if (HANDLE handle = std::exchange(handle_, nullptr)) {
        ::CloseHandle(handle);
    }
}

unsigned usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // Each set bit is one processor, so binary 1011 counts as 3. The mask can be zero when the
    // process spans processor groups; the system's count is used then.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::optional<std::uint64_t> address_space_left() {
    return std::nullopt;  // no limit of the kind
}

// The Windows heap has no arenas of the kind.
void share_malloc_arena_under_address_limit() {}

}  // namespace tolvane
