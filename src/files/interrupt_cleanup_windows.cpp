// SPDX-License-Identifier: MIT
// The pending replacement temporaries on Windows, and the console control handler (Ctrl-C,
// Ctrl-Break, closing the window) that removes them and ends the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "files/interrupt_cleanup.hpp"

namespace tolvane {
namespace {

// An interrupted run ends with the status a POSIX shell reports for SIGINT: positive, so that a
// batch file's "if errorlevel 1" sees it (STATUS_CONTROL_C_EXIT is negative there).
constexpr UINT INTERRUPTED_STATUS = 130;

// The temporary files that exist (unpack writes three before naming any).
struct Pending {
    std::wstring name;
    bool deletes_itself = false;  // else the handler deletes it
};
SRWLOCK pending_lock = SRWLOCK_INIT;
std::vector<Pending> pending;

// Under the lock.
std::vector<Pending>::iterator find_pending(const std::wstring& name) {
    return std::ranges::find(pending, name, &Pending::name);
}

// Under the lock, which stays held until the process is gone.
[[noreturn]] void delete_pending_and_end(UINT status) {
    for (const Pending& file : pending) {
        if (!file.deletes_itself) {
            ::DeleteFileW(file.name.c_str());
        }
    }
    // Ends every thread at once; the system closes the handles, which removes the temporaries.
    ::TerminateProcess(::GetCurrentProcess(), status);
    ::ExitProcess(status);
}

BOOL WINAPI end_interrupted(DWORD) {
    ::AcquireSRWLockExclusive(&pending_lock);
    delete_pending_and_end(INTERRUPTED_STATUS);
}

}  // namespace

void end_with_pending_removed(int status) {
    // The lock may be held by this very thread, in the middle of a change to the list: then
    // only the temporaries that delete themselves go, with their handles.
    if (!::TryAcquireSRWLockExclusive(&pending_lock)) {
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
        ::ExitProcess(static_cast<UINT>(status));
    }
    delete_pending_and_end(static_cast<UINT>(status));
}

void install_console_control_handler() {
    static const bool installed = ::SetConsoleCtrlHandler(end_interrupted, TRUE) != 0;
    (void)installed;
}

void install_interrupt_cleanup() {
    install_console_control_handler();
}

PendingListLock::PendingListLock() {
    ::AcquireSRWLockExclusive(&pending_lock);
}

PendingListLock::~PendingListLock() {
    ::ReleaseSRWLockExclusive(&pending_lock);
}

void add_pending(const PendingListLock&, std::wstring name, bool deletes_itself) {
    pending.push_back({std::move(name), deletes_itself});
}

bool deletes_itself(const PendingListLock&, const std::wstring& name) {
    const auto found = find_pending(name);
    return found != pending.end() && found->deletes_itself;
}

void remove_pending(const PendingListLock&, const std::wstring& name) {
    if (auto found = find_pending(name); found != pending.end()) {
        pending.erase(found);
    }
}

}  // namespace tolvane
