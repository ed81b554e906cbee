// SPDX-License-Identifier: MIT
// The pending replacement temporaries on POSIX hosts, and the signal handlers that remove them.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iterator>
#include <vector>

#include "files/interrupt_cleanup.hpp"
#include "files/pending_temporary.hpp"

namespace tolvane {
namespace {

// The temporary files that exist at a time (unpack writes three before naming any), removed
// by the signal handler.
PendingTemporary<char, 4096> pending[4];
// The directory each slot's name is in, set before the name.
std::atomic<int> pending_directory[4];
// The descriptor each slot's file is open on, or -1.
std::atomic<int> pending_descriptor[4] = {-1, -1, -1, -1};

// Each file is closed before its name goes: a FUSE file system (without hard_remove) keeps a
// file that is removed while open under a hidden name of its own, and drops it only when the
// daemon gets to the release, which may be after the process has ended.
void remove_pending() {
    for (std::size_t i = 0; i < std::size(pending); ++i) {
        if (const char* name = pending[i].get()) {
            if (const int fd = pending_descriptor[i].exchange(-1); fd >= 0) {
                ::close(fd);
            }
            ::unlinkat(pending_directory[i].load(), name, 0);
        }
    }
}

extern "C" void remove_pending_and_reraise(int signal_number) {
    remove_pending();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Every signal whose default action ends the process, apart from SIGKILL and SIGSTOP, which
// cannot be caught, and the faults, which are listed apart: they are not held back.
std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM,
                                SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO};
    // Linux's own: the power failure, the coprocessor's stack fault and the real-time signals.
#if defined(SIGPWR)
    signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
    signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGRTMIN)
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) {
        signals.push_back(real_time);
    }
#endif
    return signals;
}
constexpr int FAULT_SIGNALS[] = {SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// Only a signal left at its default action gets the cleanup. One that was ignored when the
// process started stays ignored: under nohup, or as a background job of a shell, the hang-up is
// meant to pass by. One that already has a handler keeps it: a sanitizer's fault reports, or a
// fuzzer's SIGALRM timeout, belong to whoever installed them.
void install_cleanup_for(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 ||
        (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void end_with_pending_removed(int status) {
    remove_pending();
    ::_exit(status);
}

void install_interrupt_cleanup() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (PendingTemporary<char, 4096>& slot : pending) {
        slot.enable();
    }
    for (int signal_number : terminating_signals()) {
        install_cleanup_for(signal_number);
    }
    for (int signal_number : FAULT_SIGNALS) {
        install_cleanup_for(signal_number);
    }
}

bool add_pending(int directory, const std::string& name) {
    for (std::size_t i = 0; i < std::size(pending); ++i) {
        if (pending[i].get() == nullptr) {
            pending_directory[i].store(directory);
            return pending[i].set(name);
        }
    }
    return false;
}

namespace {

std::size_t slot_of(int directory, const std::string& name) {
    for (std::size_t i = 0; i < std::size(pending); ++i) {
        if (const char* pending_name = pending[i].get(); pending_name != nullptr &&
                                                         pending_directory[i].load() == directory &&
                                                         name == pending_name) {
            return i;
        }
    }
    return std::size(pending);
}

}  // namespace

void hold_pending_descriptor(int directory, const std::string& name, int fd) {
    if (const std::size_t slot = slot_of(directory, name); slot < std::size(pending)) {
        pending_descriptor[slot].store(fd);
    }
}

void remove_pending(int directory, const std::string& name) {
    if (const std::size_t slot = slot_of(directory, name); slot < std::size(pending)) {
        pending_descriptor[slot].store(-1);
        pending[slot].clear();
    }
}

InterruptsHeld::InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : terminating_signals()) {
        sigaddset(&held, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

InterruptsHeld::~InterruptsHeld() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tolvane
