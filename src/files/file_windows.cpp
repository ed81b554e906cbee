// SPDX-License-Identifier: MIT
// Files on Windows: Win32 handles opened by wide-character paths.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "files/file.hpp"
#include "files/native.hpp"

namespace tolvane {

// Call it straight after the failed call: a later Win32 call on this thread may replace the code.
std::error_code last_system_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// For a code the caller already holds; GetLastError is not asked.
std::error_code windows_error(unsigned long code) {
    return {static_cast<int>(code), std::system_category()};
}

// Folds the codes for a reader that has gone into one portable error, which callers can compare
// with std::errc::broken_pipe. Its category is generic, so describe gives it the library's text
// and not system_message's.
std::error_code write_error() {
    switch (::GetLastError()) {
        case ERROR_NO_DATA:
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:  // Wine's word for a POSIX pipe's reader gone
            return std::make_error_code(std::errc::broken_pipe);
        default:
            return last_system_error();
    }
}

// Converts in two calls: the first, without an output buffer, returns the length, the second fills
// the string. The size is passed explicitly, so no terminator is counted: the 2 bytes C3 A9 become
// one wchar_t.
std::wstring wide(const std::string& utf8) {
    // The conversion call takes a length of 0 as an error, so an empty string is answered here.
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

// The reverse of wide, with the same two calls and the same early answer for empty text.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf16.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::string system_message(int code) {
    // A cause that the C runtime's errors name too gets their wording, wherever it was met:
    // one text for a missing file, one for a full disk.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::make_error_code(std::errc::no_such_file_or_directory).message();
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device).message();
        default:
            break;
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
    // address through this pointer, hence the cast below. IGNORE_INSERTS leaves placeholders such
    // as %1 as they stand, because no arguments are passed for them.
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The system has no text for this code. The cast prints it as the unsigned number Windows
    // uses: -1 becomes 4294967295.
    if (length == 0 || buffer == nullptr) {
        return "error " + std::to_string(static_cast<unsigned long>(code));
    }
    std::wstring_view text(buffer, length);
    // The texts end in a full stop and a line end; the lines they go into end there.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
        // "Access is denied.\r\n" loses its last three characters and becomes "Access is denied".
        text.remove_suffix(1);
    }
    // The view points into the system's buffer, so the text is copied out before that is freed.
    std::string message = narrow(text);
    ::LocalFree(buffer);
    return message;
}

// A cancellable wait for a pipe is not built here: reads block as they always did.
void File::wait_cancellable(const std::atomic<bool>*) {}

bool File::has_bytes_waiting() const {
    if (::GetFileType(handle_) != FILE_TYPE_PIPE) {
        return true;
    }
    DWORD available = 0;
    // A pipe whose writer has gone fails the peek: its end is there to read.
    return ::PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr) == 0 || available > 0;
}

IoResult<File> File::open_read(const std::string& path, const std::atomic<bool>*) {
    // Backup semantics let a directory open too, so that it is refused as not a regular file.
    HANDLE handle = ::CreateFileW(
        wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_system_error());
    }
    return File(handle);
}

// Opening a file never waits for a writer here.
IoResult<File> File::open_read_at_once(const std::string& path) {
    return open_read(path);
}

// The source keeps null, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    // A move onto itself would otherwise close the handle it should keep.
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

// Loops until the buffer is full or the end is met, as a pipe may give less than asked. On an
// error the count of bytes already read is not returned.
IoResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        // ReadFile counts in 32 bits, so one call asks for at most 1 GiB. Without the limit, 4 GiB
        // left to read would be cut to 0 and the empty read taken for the end.
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer.data() + total, want, &got, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) {
                break;  // the writing end of a pipe closed: its end of file
            }
            return std::unexpected(last_system_error());
        }
        // At the end of a disk file ReadFile succeeds with 0 bytes; only a closed pipe reports an
        // error there.
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

// A single ReadFile, so data from a pipe is handed on as it arrives. A buffer above 1 GiB is
// filled only in part.
IoResult<std::size_t> File::read_some(std::span<std::uint8_t> buffer) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer.data(), want, &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
            return 0;  // the writing end of a pipe closed: its end of file
        }
        return std::unexpected(last_system_error());
    }
    return got;
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // The same 1 GiB limit as in read; a span of 2.5 GiB takes at least three rounds.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handle_, bytes.data(), want, &put, nullptr)) {
            // write_error, not last_system_error, so that a closed reader comes out as
            // broken_pipe.
            return std::unexpected(write_error());
        }
        bytes = bytes.subspan(put);
    }
    return {};
}

// The system's lazy writer already writes a file back while it is written.
void File::write_behind() {}

void File::wrote(std::uint64_t) {}

// Room is allocated as the writes go.
void File::reserve(std::uint64_t, SizeKnown) {}

IoResult<std::uint64_t> File::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    // An offset above the signed 64-bit maximum turns negative here, and SetFilePointerEx refuses
    // a move to before the start.
    to.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(handle_, to, &at, FILE_BEGIN)) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

// A move by 0 from the current place leaves the position alone and reports it.
IoResult<std::uint64_t> File::position() {
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(handle_, LARGE_INTEGER{}, &at, FILE_CURRENT)) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

IoResult<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// open_read lets directories open, and they count as disk files too, so the attribute has to be
// tested beside the type. When the information query itself fails, the result is an error and not
// false.
IoResult<bool> File::is_regular() const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_, &information)) {
        return std::unexpected(last_system_error());
    }
    return ::GetFileType(handle_) == FILE_TYPE_DISK &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

IoResult<void> File::close() {
    // The member is cleared first, so the destructor or a second close() finds null and does not
    // close the handle again, even when CloseHandle fails.
    HANDLE handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && !::CloseHandle(handle)) {
        return std::unexpected(last_system_error());
    }
    return {};
}

}  // namespace tolvane
