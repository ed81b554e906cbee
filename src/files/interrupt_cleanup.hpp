// SPDX-License-Identifier: MIT
// The list of replacement temporaries that exist at a time, and the handlers that remove them
// when the process is interrupted: on POSIX hosts the signal handlers (SIGINT, SIGTERM, SIGHUP
// and the other signals that end a process), on Windows the console control handler (Ctrl-C,
// Ctrl-Break, closing the console). Each host has its half: interrupt_cleanup_posix.cpp,
// interrupt_cleanup_windows.cpp. Replacement files keep the list; nothing else needs it.
#pragma once

#include <string>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace tolvane {

// Installs the handlers that remove the pending replacements when the process is interrupted.
// The command line installs them; a program using the library keeps its own handlers.
void install_interrupt_cleanup();

// Removes the pending temporaries and ends the process with status at once, without running
// anything else: for a run that cannot go on (no memory left) and must leave nothing behind.
[[noreturn]] void end_with_pending_removed(int status);

#if defined(_WIN32)
// From here on Ctrl-C, Ctrl-Break and closing the console end the run with a failure status,
// after removing the pending temporaries and after any rename of a finished output has
// completed (the console's default would end it with status 0).
void install_console_control_handler();

// The status a run ends with: status, unless a Ctrl-C (Ctrl-Break, close) has reached the
// process and its handler is still on its way, which then ends the run with its own status.
int status_unless_interrupted(int status);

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
