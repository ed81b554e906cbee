// SPDX-License-Identifier: MIT
// The list of replacement temporaries that exist at a time, and the handlers that remove them
// when the process is interrupted: on POSIX hosts the signal handlers (SIGINT, SIGTERM, SIGHUP
// and the other signals that end a process), on Windows the console control handler (Ctrl-C,
// Ctrl-Break, closing the console). Each host has its half: interrupt_cleanup_posix.cpp,
// interrupt_cleanup_windows.cpp. Replacement files keep the list; nothing else needs it.
#pragma once

// Installing the handlers, and ending a run with the temporaries removed, are public
// (tolvane/process.hpp): a program that owns its process calls them; a library caller keeps its
// own handlers.
#include <string>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "tolvane/process.hpp"

namespace tolvane {

#if defined(_WIN32)
// The control handler runs on a thread of its own and takes this lock before it reads the
// list, so that it cannot end the process between clearing a disposition and the rename, nor
// read the list while it changes. Every change to the list is made under it.
class PendingListLock {
  public:
    PendingListLock();
    ~PendingListLock();
    PendingListLock(const PendingListLock&) = delete;
    PendingListLock& operator=(const PendingListLock&) = delete;
};

// A temporary that deletes itself (it has a delete disposition) is left to the system;
// the handler deletes the others.
void add_pending(const PendingListLock&, std::wstring name, bool deletes_itself);
// Whether name is pending and deletes itself.
bool deletes_itself(const PendingListLock&, const std::wstring& name);
void remove_pending(const PendingListLock&, const std::wstring& name);
#else
// A name in directory (a descriptor that stays open while the name is pending). False when
// name does not fit the list (the handler can only read fixed buffers). Until
// install_interrupt_cleanup ran, the list stays empty and this answers true.
bool add_pending(int directory, const std::string& name);
// The descriptor the pending file is open on: the handler closes it before removing the name.
void hold_pending_descriptor(int directory, const std::string& name, int fd);
void remove_pending(int directory, const std::string& name);

// Holds back the asynchronous signals on the calling thread, for as long as it lives.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    sigset_t previous_{};
};
#endif

}  // namespace tolvane
