// SPDX-License-Identifier: MIT
// Threads, a lock and a wake-up signal whose failures are values: a thread that cannot start
// is an empty result, never an exception. Each host has its half: threads_posix.cpp,
// threads_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tolvane {

class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();
    void lock();
    void unlock();

  private:
    friend class Signal;
#if defined(_WIN32)
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a mutex for the life of the scope.
class Held {
  public:
    explicit Held(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { mutex_.unlock(); }

  private:
    Mutex& mutex_;
};

// Wakes the threads that wait for a change of state that the mutex guards.
class Signal {
  public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal();
    // Releases the held mutex while it sleeps; callers check their condition in a loop.
    void wait(Mutex& held);
    void notify_all();

  private:
#if defined(_WIN32)
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
#else
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
#endif
};

// A running thread, joined when the handle goes away.
class Thread {
  public:
    using Entry = void (*)(void* context);
    // Runs entry(context) on a new thread; empty when the host cannot start one.
    static std::optional<Thread> start(Entry entry, void* context);
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&&) = delete;
    Thread(const Thread&) = delete;
    ~Thread();
    // Lets the thread run on alone: nothing waits for it, and it ends by itself.
    void detach();

  private:
#if defined(_WIN32)
    explicit Thread(HANDLE handle) : handle_(handle) {}
    HANDLE handle_ = nullptr;
#else
    explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}
    pthread_t handle_{};
    bool joinable_ = false;
#endif
};

// How many processors this process may run on (its CPU affinity), at least 1.
unsigned usable_processors();

// The address space this process may still map under its limit (ulimit -v), when it has one
// and the host tells; empty otherwise.
std::optional<std::uint64_t> address_space_left();

}  // namespace tolvane
