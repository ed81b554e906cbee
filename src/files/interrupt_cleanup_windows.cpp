// SPDX-License-Identifier: MIT
// The pending replacement temporaries on Windows, and the console control handler (Ctrl-C,
// Ctrl-Break, closing the window) that removes them and ends the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <iterator>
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

int status_unless_interrupted(int status) {
    // Ctrl-C runs the handler on a thread that the system starts in the process a moment after
    // the key (the console does on Windows, Wine does for SIGINT): one that has started but not
    // reached the handler would lose the race to the end of the process, and a run interrupted
    // during its commit would end with 0. Such a thread, told by where it starts (kernelbase's
    // CtrlRoutine, Wine's __wine_ctrl_routine), is waited for; its handler ends the run.
    using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int THREAD_START_ADDRESS = 9;  // ThreadQuerySetWin32StartAddress
    const auto entry = [](const wchar_t* module, const char* name) {
        const HMODULE loaded = ::GetModuleHandleW(module);
        return loaded != nullptr ? reinterpret_cast<void*>(::GetProcAddress(loaded, name))
                                 : nullptr;
    };
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void (*)()>(entry(L"ntdll.dll", "NtQueryInformationThread")));
    void* const control_entries[] = {entry(L"kernelbase.dll", "CtrlRoutine"),
                                     entry(L"ntdll.dll", "__wine_ctrl_routine")};
    HANDLE snapshot =
        query != nullptr ? ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0) : INVALID_HANDLE_VALUE;
    if (snapshot == INVALID_HANDLE_VALUE) {
        return status;
    }
    THREADENTRY32 thread_entry{};
    thread_entry.dwSize = sizeof thread_entry;
    for (BOOL more = ::Thread32First(snapshot, &thread_entry); more;
         more = ::Thread32Next(snapshot, &thread_entry)) {
        if (thread_entry.th32OwnerProcessID != ::GetCurrentProcessId() ||
            thread_entry.th32ThreadID == ::GetCurrentThreadId()) {
            continue;
        }
        HANDLE thread =
            ::OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, thread_entry.th32ThreadID);
        if (thread == nullptr) {
            continue;
        }
        void* start = nullptr;
        if (query(thread, THREAD_START_ADDRESS, &start, sizeof start, nullptr) == 0 &&
            start != nullptr &&
            std::ranges::find(control_entries, start) != std::end(control_entries)) {
            // Bounded: Wine can leave such a thread waiting for good as a process ends.
            ::WaitForSingleObject(thread, 5000);
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return status;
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
