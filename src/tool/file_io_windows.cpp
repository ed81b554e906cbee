// Files on Windows: Win32 handles opened by wide-character paths, and replacement files that
// a console control handler (Ctrl-C, Ctrl-Break, closing the window) cleans up.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

#include "tool/file_io.hpp"

namespace tolvane {
namespace {

// Call this straight after the failed call, since another Win32 call may replace the thread's last
// error.
std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The first conversion call counts the UTF-16 units and the second fills a string of that length.
// Empty input returns early because MultiByteToWideChar rejects a length of zero.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          length);
    return text;
}

// The one temporary file that exists at a time. The handler runs on its own thread while the
// file is still open; the file is opened with FILE_SHARE_DELETE, so deleting it there removes
// it when the process ends.
wchar_t pending_temporary[32768];
// The handler uses pending_temporary only while this is true, so set_pending lowers it before
// changing the name and raises it once the terminator is in place.
std::atomic<bool> pending_set{false};

BOOL WINAPI remove_pending(DWORD) {
    if (pending_set.load()) {
        ::DeleteFileW(pending_temporary);
    }
    return FALSE;  // and let the default handler end the process
}

void install_interrupt_cleanup() {
    // A static local is initialized once, so later replacements do not register the handler again.
    static const bool installed = ::SetConsoleCtrlHandler(remove_pending, TRUE) != 0;
    (void)installed;
}

bool set_pending(const std::wstring& path) {
    // An equal size is refused too, because the terminator needs a place: at most 32767 units fit.
    if (path.size() >= std::size(pending_temporary)) {
        return false;
    }
    pending_set.store(false);
    path.copy(pending_temporary, path.size());
    pending_temporary[path.size()] = L'\0';
    pending_set.store(true);
    return true;
}

void clear_pending() {
    pending_set.store(false);
}

}  // namespace

IoResult<File> File::open_read(const std::string& path) {
    // Backup semantics let a directory open too, so that it is refused as not a regular file.
    HANDLE handle = ::CreateFileW(
        wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. File treats only null as
    // having no handle, so that value must not get into one.
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error());
    }
    return File(handle);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning a file to itself would close the handle it goes on to keep.
    if (this != &other) {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

File::~File() {
    if (handle_ != nullptr) {
        ::CloseHandle(handle_);
    }
}

IoResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    std::size_t total = 0;
    // ReadFile may deliver less than was asked, for instance from a pipe, so the loop runs until
    // the buffer is full or a read gives 0 bytes. BufferedReader relies on this to recognize the
    // end.
    while (total < buffer.size()) {
        // The count must fit a 32-bit DWORD, so each request is capped at 1 GiB: 2.5 GiB is read
        // as 1, 1 and 0.5 when each request is met in full.
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer.data() + total, want, &got, nullptr)) {
            return std::unexpected(last_error());
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handle_, bytes.data(), want, &put, nullptr)) {
            return std::unexpected(last_error());
        }
        // Advances by what was written, which may be less than want.
        bytes = bytes.subspan(put);
    }
    return {};
}

IoResult<std::uint64_t> File::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(handle_, to, &at, FILE_BEGIN)) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

IoResult<std::uint64_t> File::position() {
    LARGE_INTEGER at{};
    // Moving by zero from the current place changes nothing and reports the offset.
    if (!::SetFilePointerEx(handle_, LARGE_INTEGER{}, &at, FILE_CURRENT)) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

IoResult<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

IoResult<bool> File::is_regular() const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_, &information)) {
        return std::unexpected(last_error());
    }
    // Pipes and consoles fail the disk test; a directory passes it, so its attribute is checked as
    // well.
    return ::GetFileType(handle_) == FILE_TYPE_DISK &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

IoResult<void> File::close() {
    // The handle is given up before the close, so the destructor does not close it again even when
    // this close fails. Closing an empty File succeeds.
    HANDLE handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && !::CloseHandle(handle)) {
        return std::unexpected(last_error());
    }
    return {};
}

IoResult<ReplacementFile> ReplacementFile::create(const std::string& target) {
    if (is_directory(target)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    std::error_code ignored;
    const auto status = std::filesystem::status(to_fs_path(target), ignored);
    // A missing target passes, as the replacement may be a new file.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return std::unexpected(not_a_regular_file());
    }
    install_interrupt_cleanup();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name_for(target, "/\\", ::GetCurrentProcessId(), attempt);
        const std::wstring wide_temporary = wide(temporary);
        // The name is recorded before the file is created, so an interrupt just after creation
        // still finds it.
        if (!set_pending(wide_temporary)) {
            return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        }
        // CREATE_NEW fails when the name is taken, so an existing file is not overwritten.
        HANDLE handle = ::CreateFileW(wide_temporary.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            clear_pending();
            // Only a taken name is worth another try, with the next attempt number in it; other
            // errors would most likely repeat and are returned.
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return std::unexpected(
                std::error_code(static_cast<int>(error), std::system_category()));
        }
        return ReplacementFile(File(handle), std::move(temporary), target);
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        // The handle is closed first, since a file deleted while open may linger until its last
        // handle goes.
        file_ = File();
        ::DeleteFileW(wide(temporary_).c_str());
        clear_pending();
    }
}

IoResult<void> ReplacementFile::commit() {
    // The close comes before the rename, so a failure it reports leaves the target untouched. On
    // either failure done_ stays false and the destructor removes the temporary.
    if (auto closed = file_.close(); !closed) {
        return closed;
    }
    // A plain rename fails when the target exists; this form replaces it.
    if (!::MoveFileExW(wide(temporary_).c_str(), wide(destination_).c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(last_error());
    }
    // The temporary name is gone by now, so an interrupt before clear_pending finds nothing to
    // delete under it.
    done_ = true;
    clear_pending();
    return {};
}

}  // namespace tolvane
