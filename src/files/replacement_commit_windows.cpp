// SPDX-License-Identifier: MIT
// Committing replacement files on Windows: the file at each target is moved aside to a hidden
// name and the new one renamed into its place through its own handle, its delete disposition
// cleared only for that; the old files go once every new one has its name, or come back when
// one cannot take it. The whole commit runs under the lock that the console control handler
// takes too, so that Ctrl-C waits for a commit that has begun instead of ending the process
// between two renames.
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
    const std::wstring target = wide(destination_);
    // Why the name cannot be taken, told by what stands there now.
    const auto refused = [&](DWORD error) -> std::error_code {
        const DWORD attributes = ::GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::make_error_code(std::errc::is_a_directory);
        }
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
            error == ERROR_ACCESS_DENIED) {
            // The check opened the target for delete with no one else in: another program has
            // opened it since, or it became read-only.
            const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                                   (attributes & FILE_ATTRIBUTE_READONLY) != 0;
            return refusal(read_only ? Refusal::read_only : Refusal::in_use);
        }
        return windows_error(error);
    };
    // The old file is moved aside, not replaced, so that a failed commit can put it back.
    std::wstring displaced;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::unexpected(std::make_error_code(std::errc::is_a_directory));
        }
        for (unsigned attempt = 0; attempt < 100 && displaced.empty(); ++attempt) {
            const std::wstring aside = wide(temporary_name_for(destination_, WINDOWS_DIRECTORY_ENDS,
                                                               ::GetCurrentProcessId(), attempt));
            if (::MoveFileExW(target.c_str(), aside.c_str(), 0)) {
                displaced = aside;
                break;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
                return std::unexpected(refused(error));
            }
        }
        if (displaced.empty()) {
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        }
    }
    // Renamed through its own handle, so that it is never without either its disposition or
    // its final name.
    const std::wstring name = nt_path(target);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;  // what came meanwhile is not replaced unseen
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    name.copy(rename->FileName, name.size());
    if (name.empty() || !::SetFileInformationByHandle(file_.native(), FileRenameInfo, rename,
                                                      static_cast<DWORD>(buffer.size()))) {
        const std::error_code error = refused(::GetLastError());
        if (!displaced.empty()) {
            ::MoveFileExW(displaced.c_str(), target.c_str(), 0);
        }
        return std::unexpected(error);
    }
    done_ = true;
    if (displaced.empty()) {
        took_free_name_ = true;
    } else {
        temporary_ = narrow(displaced);  // the old file's name until the commit ends
        displaced_ = true;
    }
    // With --sync the rename, too, is on the disk before the commit returns.
    if (durability_ == Durability::synced && !::FlushFileBuffers(file_.native())) {
        return std::unexpected(last_system_error());
    }
    return file_.close();
}

void ReplacementFile::put_back() {
    if (displaced_) {
        if (::MoveFileExW(wide(temporary_).c_str(), wide(destination_).c_str(),
                          MOVEFILE_REPLACE_EXISTING)) {
            displaced_ = false;
        }
        return;
    }
    // Nothing stood there before: the new file goes again.
    if (took_free_name_) {
        ::DeleteFileW(wide(destination_).c_str());
        took_free_name_ = false;
    }
}

void ReplacementFile::settle() {
    done_ = true;
    if (displaced_) {
        ::DeleteFileW(wide(temporary_).c_str());
        displaced_ = false;
    }
}

std::expected<void, CommitFailure> commit_together(std::span<ReplacementFile* const> files) {
    // The flushes may take long: Ctrl-C during them still cleans up at once.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto flushed = files[i]->flush_data(); !flushed) {
            return std::unexpected(CommitFailure{i, flushed.error()});
        }
    }
    const PendingListLock lock;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ReplacementFile& file = *files[i];
        const std::wstring temporary = wide(file.temporary_);
        const bool deletes = deletes_itself(lock, temporary);
        std::expected<void, std::error_code> placed;
        if (deletes && !set_delete_disposition(file.file_.native(), false)) {
            placed = std::unexpected(last_system_error());
        } else {
            placed = file.take_place();
        }
        if (!placed) {
            if (file.done_) {
                file.put_back();  // it took its name, and then failed
            } else if (deletes) {
                set_delete_disposition(file.file_.native(), true);
            }
            for (std::size_t j = i; j-- > 0;) {
                files[j]->put_back();
            }
            if (file.done_) {
                remove_pending(lock, temporary);
            }
            return std::unexpected(CommitFailure{i, placed.error()});
        }
        remove_pending(lock, temporary);  // it has its final name now
    }
    for (ReplacementFile* file : files) {
        file->settle();
    }
    return {};
}

}  // namespace tolvane
