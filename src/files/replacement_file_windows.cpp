// Replacement files on Windows, and the console control handler (Ctrl-C, Ctrl-Break, closing
// the window) that cleans them up.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "files/native.hpp"
#include "files/paths.hpp"
#include "files/pending_temporary.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

// Removed by the console control handler. The handler runs on its own thread while the file
// is still open; the file is opened with FILE_SHARE_DELETE, so deleting it there removes it
// when the process ends.
PendingTemporary<wchar_t, 32768> pending;

BOOL WINAPI remove_pending(DWORD) {
    if (const wchar_t* name = pending.get()) {
        ::DeleteFileW(name);
    }
    return FALSE;  // and let the default handler end the process
}

void install_interrupt_cleanup() {
    static const bool installed = ::SetConsoleCtrlHandler(remove_pending, TRUE) != 0;
    (void)installed;
}

}  // namespace

IoResult<ReplacementFile> ReplacementFile::create(const std::string& target, AtLink,
                                                  Durability durability) {
    if (is_directory(target)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    std::error_code ignored;
    const auto status = std::filesystem::status(to_fs_path(target), ignored);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return std::unexpected(not_a_regular_file());
    }
    install_interrupt_cleanup();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name_for(target, "/\\", ::GetCurrentProcessId(), attempt);
        const std::wstring wide_temporary = wide(temporary);
        if (!pending.set(wide_temporary)) {
            return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        }
        HANDLE handle = ::CreateFileW(wide_temporary.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            pending.clear();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return std::unexpected(
                std::error_code(static_cast<int>(error), std::system_category()));
        }
        ReplacementFile made(File(handle), std::move(temporary), target);
        made.durability_ = durability;
        return made;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        ::DeleteFileW(wide(temporary_).c_str());
        pending.clear();
    }
}

IoResult<void> ReplacementFile::flush_data() {
    if (durability_ == Durability::synced && !::FlushFileBuffers(file_.native())) {
        return std::unexpected(last_system_error());
    }
    return {};
}

IoResult<void> ReplacementFile::take_place() {
    const bool synced = durability_ == Durability::synced;
    if (auto closed = file_.close(); !closed) {
        return closed;
    }
    // A plain rename fails when the target exists; this form replaces it. Write-through
    // returns only once the rename is on the disk.
    if (!::MoveFileExW(wide(temporary_).c_str(), wide(destination_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | (synced ? MOVEFILE_WRITE_THROUGH : 0))) {
        return std::unexpected(last_system_error());
    }
    return {};
}

// The replaced file is gone once MoveFileExW has run; there is nothing to put back.
void ReplacementFile::put_back() {}

void ReplacementFile::settle() {
    done_ = true;
    pending.clear();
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
