// Committing replacement files on Windows: each is renamed over its target through its own
// handle, its delete disposition cleared only for the rename and under the lock that the
// console control handler takes too.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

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

}  // namespace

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
        PendingListLock lock;
        const std::wstring temporary = wide(temporary_);
        const bool deletes = deletes_itself(lock, temporary);
        if (deletes && !set_delete_disposition(handle, false)) {
            return std::unexpected(last_system_error());
        }
        if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                          static_cast<DWORD>(buffer.size()))) {
            const DWORD error = ::GetLastError();
            if (deletes) {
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
            return std::unexpected(windows_error(error));
        }
        remove_pending(lock, temporary);  // it has its final name now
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
