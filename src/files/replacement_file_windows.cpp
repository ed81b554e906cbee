// Replacement files on Windows, and the console control handler (Ctrl-C, Ctrl-Break, closing
// the window) that ends the process while they are being written.
//
// A temporary file gets a delete disposition in the call right after the one that creates it,
// so the system removes it when its handle closes, however the process ends: a failure,
// Ctrl-C, or a hard kill (taskkill /f) that runs no code of ours. The disposition is cleared
// only to rename the finished file into place through its handle, under a lock that the
// control handler takes too. (FileDispositionInfoEx could make the create itself
// delete-on-close and clear that later, but Wine refuses it and older Windows lacks it.)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files/native.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

// An interrupted run ends with the status a POSIX shell reports for SIGINT: positive, so that a
// batch file's "if errorlevel 1" sees it (STATUS_CONTROL_C_EXIT is negative there).
constexpr UINT INTERRUPTED_STATUS = 130;

// The temporary files that exist (unpack writes three before naming any). The control handler
// runs on a thread of its own; the lock keeps it from ending the process between clearing a
// disposition and the rename, and from reading the list while it changes.
struct Pending {
    std::wstring name;
    bool deletes_itself = false;  // else the handler deletes it
};
SRWLOCK pending_lock = SRWLOCK_INIT;
std::vector<Pending> pending;

class PendingLock {
  public:
    PendingLock() { ::AcquireSRWLockExclusive(&pending_lock); }
    ~PendingLock() { ::ReleaseSRWLockExclusive(&pending_lock); }
    PendingLock(const PendingLock&) = delete;
    PendingLock& operator=(const PendingLock&) = delete;
};

// Under the lock.
std::vector<Pending>::iterator find_pending(const std::wstring& name) {
    return std::ranges::find(pending, name, &Pending::name);
}

void drop_pending(const std::wstring& name) {
    PendingLock lock;
    if (auto found = find_pending(name); found != pending.end()) {
        pending.erase(found);
    }
}

BOOL WINAPI end_interrupted(DWORD) {
    ::AcquireSRWLockExclusive(&pending_lock);  // held until the process is gone
    for (const Pending& file : pending) {
        if (!file.deletes_itself) {
            ::DeleteFileW(file.name.c_str());
        }
    }
    // Ends every thread at once; the system closes the handles, which removes the temporaries.
    ::TerminateProcess(::GetCurrentProcess(), INTERRUPTED_STATUS);
    return TRUE;
}

bool set_delete_disposition(HANDLE handle, bool delete_on_close) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = delete_on_close ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

std::error_code error_of(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

// The full NT form of path (\??\C:\dir\name), which a rename through a handle needs; a bare
// name there is not taken as one in the file's own directory everywhere.
std::wstring nt_path(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\")) {
        return L"\\??\\" + path.substr(4);
    }
    std::wstring full(32768, L'\0');
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return {};
    }
    full.resize(length);
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) {
        return L"\\??\\" + full.substr(4);
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\??\\UNC\\" + full.substr(2);
    }
    return L"\\??\\" + full;
}

// Whether target can be replaced, found out before anything is written: it is no device, not
// read-only, and no other program holds it open in a way that keeps it from being renamed over
// (the rename needs it opened for delete while others may read, write or delete it).
IoResult<void> check_target(const std::string& target, const std::wstring& wide_target) {
    if (is_windows_device_name(target)) {
        return std::unexpected(refusal(Refusal::device_name));
    }
    const DWORD attributes = ::GetFileAttributesW(wide_target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {};  // nothing there yet; creating the temporary finds out the rest
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return std::unexpected(refusal(Refusal::read_only));
    }
    HANDLE handle = ::CreateFileW(wide_target.c_str(), DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return std::unexpected(refusal(Refusal::in_use));
        }
        return std::unexpected(error_of(error));
    }
    const bool disk_file = ::GetFileType(handle) == FILE_TYPE_DISK;
    ::CloseHandle(handle);
    if (!disk_file) {
        return std::unexpected(not_a_regular_file());
    }
    return {};
}

}  // namespace

IoResult<void> check_replaceable(const std::string& target) {
    return check_target(target, wide(target));
}

void install_interrupt_handler() {
    static const bool installed = ::SetConsoleCtrlHandler(end_interrupted, TRUE) != 0;
    (void)installed;
}

void install_interrupt_handlers() {
    install_interrupt_handler();
}

// A symbolic link at target is replaced itself either way: the rename takes the link's name.
IoResult<ReplacementFile> ReplacementFile::create(const std::string& target, AtLink,
                                                  Durability durability) {
    const std::wstring wide_target = wide(target);
    if (auto replaceable = check_target(target, wide_target); !replaceable) {
        return std::unexpected(replaceable.error());
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary =
            temporary_name_for(target, WINDOWS_DIRECTORY_ENDS, ::GetCurrentProcessId(), attempt);
        const std::wstring wide_temporary = wide(temporary);
        // Under the lock, so that an interrupt between the create and the disposition finds
        // the name to delete.
        PendingLock lock;
        HANDLE handle = ::CreateFileW(wide_temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return std::unexpected(error_of(error));
        }
        // A file system without dispositions leaves the removal to the destructor and the
        // control handler.
        pending.push_back({wide_temporary, set_delete_disposition(handle, true)});
        ReplacementFile made(File(handle), std::move(temporary), target);
        made.durability_ = durability;
        return made;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        ::DeleteFileW(wide(temporary_).c_str());  // already gone when it deleted itself
        drop_pending(wide(temporary_));
    }
}

IoResult<void> ReplacementFile::flush_data() {
    if (durability_ == Durability::synced && !::FlushFileBuffers(file_.native())) {
        return std::unexpected(last_system_error());
    }
    return {};
}

IoResult<void> ReplacementFile::take_place() {
    HANDLE handle = file_.native();
    // Renamed through its own handle, so that it is never without either its disposition or
    // its final name.
    const std::wstring name = nt_path(wide(destination_));
    if (name.empty()) {
        return std::unexpected(last_system_error());
    }
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    name.copy(rename->FileName, name.size());
    {
        PendingLock lock;
        const auto entry = find_pending(wide(temporary_));
        const bool deletes_itself = entry != pending.end() && entry->deletes_itself;
        if (deletes_itself && !set_delete_disposition(handle, false)) {
            return std::unexpected(last_system_error());
        }
        if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                          static_cast<DWORD>(buffer.size()))) {
            const DWORD error = ::GetLastError();
            if (deletes_itself) {
                set_delete_disposition(handle, true);
            }
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                error == ERROR_ACCESS_DENIED) {
                // The check opened the target for delete, so the rights were there: another
                // program has opened it since, or holds it open while letting it be deleted,
                // which still keeps its name from being replaced; or it became read-only.
                const DWORD attributes = ::GetFileAttributesW(wide(destination_).c_str());
                const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                                       (attributes & FILE_ATTRIBUTE_READONLY) != 0;
                return std::unexpected(refusal(read_only ? Refusal::read_only : Refusal::in_use));
            }
            return std::unexpected(error_of(error));
        }
        if (entry != pending.end()) {
            pending.erase(entry);  // it has its final name now
        }
    }
    done_ = true;
    // With --sync the rename, too, is on the disk before the commit returns.
    if (durability_ == Durability::synced && !::FlushFileBuffers(handle)) {
        return std::unexpected(last_system_error());
    }
    return file_.close();
}

// The replaced file is gone once the rename has run; there is nothing to put back.
void ReplacementFile::put_back() {}

void ReplacementFile::settle() {
    done_ = true;
}

std::expected<void, CommitFailure> commit_together(std::span<ReplacementFile* const> files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto flushed = files[i]->flush_data(); !flushed) {
            return std::unexpected(CommitFailure{i, flushed.error()});
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto placed = files[i]->take_place(); !placed) {
            return std::unexpected(CommitFailure{i, placed.error()});
        }
        files[i]->settle();
    }
    return {};
}

}  // namespace tolvane
