// SPDX-License-Identifier: MIT
// Committing replacement files on Windows: the file at each target is moved aside to a hidden
// name and the new one renamed into its place through its own handle, its delete disposition
// cleared only for that; the old files are deleted once every new one has its name, or come
// back when one cannot take it or an old one cannot be deleted. The old file is opened itself
// (a symbolic link, not what it leads to) and moved, put back and deleted through that
// handle. The whole commit runs under the lock that the console control handler takes too, so
// that Ctrl-C waits for a commit that has begun instead of ending the process between two
// renames.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

// The NT form of a full path (\??\C:\dir\name), which a rename through a handle needs; a
// bare name there is not taken as one in the file's own directory everywhere.
std::wstring nt_path(const std::wstring& full) {
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) {
        return L"\\??\\" + full.substr(4);
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\??\\UNC\\" + full.substr(2);
    }
    return L"\\??\\" + full;
}

// Gives the file behind handle the full path name; replace lets it take the place of what
// stands there.
bool rename_through(HANDLE handle, const std::wstring& full, bool replace) {
    const std::wstring name = nt_path(full);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    name.copy(rename->FileName, name.size());
    return ::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                        static_cast<DWORD>(buffer.size())) != 0;
}

std::wstring final_path_of(HANDLE handle) {
    const DWORD size = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) {
        return {};
    }
    std::wstring path(size, L'\0');
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), size, FILE_NAME_NORMALIZED);
    path.resize(length < size ? length : 0);
    return path;
}

// Whether handle, opened at the full path full with FILE_FLAG_OPEN_REPARSE_POINT, is another
// entry than the one named there. Windows opens a symbolic link itself; Wine opens the file it
// leads to (and would move or delete that through the handle), which then has another name
// than the directory's entry, or lies in another directory.
bool opened_elsewhere(HANDLE handle, const std::wstring& full) {
    const std::size_t slash = full.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return false;
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(full.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::FindClose(search);
    // The directory as its own path ("C:\" for the root).
    const std::wstring directory = full.substr(0, slash + (full[slash - 1] == L':' ? 1 : 0));
    HANDLE opened = ::CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::wstring entry = final_path_of(opened);
    ::CloseHandle(opened);
    const std::wstring file = final_path_of(handle);
    if (entry.empty() || file.empty()) {
        return false;
    }
    if (!entry.ends_with(L'\\')) {
        entry += L'\\';
    }
    entry += found.cFileName;
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(entry.size()), file.data(),
                                  static_cast<int>(file.size()), TRUE) != CSTR_EQUAL;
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
    // The old file is moved aside, not replaced, so that a failed commit can put it back. It
    // is opened as it stands at the name: a link there is the link.
    File standing;
    {
        HANDLE handle = ::CreateFileW(
            full_destination_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            standing = File(handle);
        } else if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) {
            return std::unexpected(refused(error));
        }
    }
    bool replace_link = false;
    if (standing.native() != nullptr) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(standing.native(), FileAttributeTagInfo, &tag,
                                            sizeof tag)) {
            return std::unexpected(last_system_error());
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::unexpected(std::make_error_code(std::errc::is_a_directory));
        }
        // Made read-only since the check: not replaced, as the check would not have.
        if ((tag.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return std::unexpected(refusal(Refusal::read_only));
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            opened_elsewhere(standing.native(), full_destination_)) {
            replace_link = true;
            standing = File();
        }
    }
    if (standing.native() != nullptr) {
        bool moved = false;
        for (unsigned attempt = 0; attempt < 100 && !moved; ++attempt) {
            const std::wstring aside =
                wide(temporary_name_for(narrow(full_destination_), WINDOWS_DIRECTORY_ENDS,
                                        ::GetCurrentProcessId(), attempt));
            if (rename_through(standing.native(), aside, false)) {
                moved = true;
                break;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
                return std::unexpected(refused(error));
            }
        }
        if (!moved) {
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        }
    }
    // Renamed through its own handle, so that it is never without either its disposition or
    // its final name. What came meanwhile is not replaced unseen; a link that Wine cannot
    // move aside is replaced in this one rename.
    if (!rename_through(file_.native(), full_destination_, replace_link)) {
        const std::error_code error = refused(::GetLastError());
        if (standing.native() != nullptr) {
            rename_through(standing.native(), full_destination_, false);
        }
        return std::unexpected(error);
    }
    done_ = true;
    replaced_link_ = replace_link;
    if (standing.native() == nullptr) {
        took_free_name_ = !replace_link;
    } else {
        displaced_file_ = std::move(standing);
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
        // Over the new file, which has its name.
        if (rename_through(displaced_file_.native(), full_destination_, true)) {
            displaced_ = false;
            displaced_file_ = File();
        }
        return;
    }
    // Nothing stood there before: the new file goes again. (A link that was replaced cannot
    // come back: the new file stays.)
    if (took_free_name_) {
        ::DeleteFileW(full_destination_.c_str());
        took_free_name_ = false;
    }
}

IoResult<void> ReplacementFile::delete_displaced_on_close(bool delete_on_close) {
    if (displaced_ && !set_delete_disposition(displaced_file_.native(), delete_on_close)) {
        const std::error_code error = last_system_error();
        FILE_BASIC_INFO basic{};
        if (::GetFileInformationByHandleEx(displaced_file_.native(), FileBasicInfo, &basic,
                                           sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return std::unexpected(refusal(Refusal::read_only));
        }
        return std::unexpected(error);
    }
    return {};
}

void ReplacementFile::settle() {
    done_ = true;
    if (displaced_) {
        displaced_file_ = File();  // deleted as it closes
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
    // The old files go only when every one of them can: one that was made read-only meanwhile
    // puts every file back.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto marked = files[i]->delete_displaced_on_close(true); !marked) {
            for (std::size_t j = i; j-- > 0;) {
                files[j]->delete_displaced_on_close(false);
            }
            for (std::size_t j = files.size(); j-- > 0;) {
                files[j]->put_back();
            }
            return std::unexpected(CommitFailure{i, marked.error()});
        }
    }
    for (ReplacementFile* file : files) {
        file->settle();
    }
    return {};
}

}  // namespace tolvane
