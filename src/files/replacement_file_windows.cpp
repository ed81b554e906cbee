// SPDX-License-Identifier: MIT
// Replacement files on Windows: the check that a target can be replaced, and creating one
// beside it that deletes itself unless it is committed (replacement_commit_windows.cpp).
//
// A temporary file gets a delete disposition in the call right after the one that creates it,
// so the system removes it when its handle closes, however the process ends: a failure,
// Ctrl-C, or a hard kill (taskkill /f) that runs no code of ours. The disposition is cleared
// only to rename the finished file into place through its handle, under a lock that the
// control handler takes too. (FileDispositionInfoEx could make the create itself
// delete-on-close and clear that later, but Wine refuses it and older Windows lacks it.)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <utility>

#include "files/file_identity.hpp"
#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {

bool set_delete_disposition(void* handle, bool delete_on_close) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = delete_on_close ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

namespace {

// Whether target can be replaced, found out before anything is written: it is no device, not
// read-only, and no other program holds it open. The run's own read of it (reading) lets
// others read it and delete it, so another program may hold it no further than that.
IoResult<void> check_target(const std::string& target, const std::wstring& wide_target,
                            const FileIdentity* reading = nullptr) {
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
    // Letting no one else in: any program that holds the file open to read, write or delete it
    // keeps it from being moved aside, or its name from being taken while it is open, even
    // one that lets it be deleted.
    HANDLE handle = ::CreateFileW(wide_target.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION &&
        reading != nullptr && identity_of(target) == *reading) {
        handle = ::CreateFileW(wide_target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return std::unexpected(refusal(Refusal::in_use));
        }
        return std::unexpected(windows_error(error));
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

// The full path of path, as GetFullPathNameW makes it: against the current directory of its
// drive for "E:name".
IoResult<std::wstring> full_path_of(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\")) {
        return path;
    }
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 2 && size > 0; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (length > 0 && length < size) {
            full.resize(length);
            return full;
        }
        size = length;  // the current directory changed meanwhile: the size it needs now
    }
    return std::unexpected(last_system_error());
}

// A symbolic link at target is replaced itself either way: the rename takes the link's name.
IoResult<ReplacementFile> ReplacementFile::create(const std::string& target, AtLink,
                                                  Durability durability,
                                                  const FileIdentity* reading) {
    const std::wstring wide_target = wide(target);
    if (auto replaceable = check_target(target, wide_target, reading); !replaceable) {
        return std::unexpected(replaceable.error());
    }
    auto full_destination = full_path_of(wide_target);
    if (!full_destination) {
        return std::unexpected(full_destination.error());
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary =
            temporary_name_for(target, WINDOWS_DIRECTORY_ENDS, ::GetCurrentProcessId(), attempt);
        const std::wstring wide_temporary = wide(temporary);
        // Under the lock, so that an interrupt between the create and the disposition finds
        // the name to delete.
        PendingListLock lock;
        HANDLE handle = ::CreateFileW(wide_temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return std::unexpected(windows_error(error));
        }
        // A file system without dispositions leaves the removal to the destructor and the
        // control handler.
        add_pending(lock, wide_temporary, set_delete_disposition(handle, true));
        ReplacementFile made(File(handle), std::move(temporary), target);
        made.durability_ = durability;
        made.full_destination_ = *full_destination;
        return made;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        ::DeleteFileW(wide(temporary_).c_str());  // already gone when it deleted itself
        const PendingListLock lock;
        remove_pending(lock, wide(temporary_));
    }
}

}  // namespace tolvane
