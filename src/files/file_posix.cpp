// SPDX-License-Identifier: MIT
// Files on POSIX hosts: file descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if TOLVANE_LINUX_CALLS
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "files/file.hpp"
#include "files/native.hpp"

namespace tolvane {

// Call it straight after the failed call, before another one can overwrite errno.
std::error_code last_system_error() {
    return {errno, std::system_category()};
}

namespace {
// Tells the host that the file is read from start to end (macOS has no posix_fadvise).
void read_ahead([[maybe_unused]] int fd) {
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

// Fills a buffer of size bytes by calls of read_once(done), each of which gives what one
// system call returned (-1 with errno set), or an error of its own; fewer bytes only where
// the file ends. A call that a signal interrupts is made again.
template <class ReadOnce>
IoResult<std::size_t> read_until_full(std::size_t size, ReadOnce read_once) {
    std::size_t total = 0;
    while (total < size) {
        const IoResult<ssize_t> got = read_once(total);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_system_error());
        }
        if (*got == 0) {
            break;
        }
        total += static_cast<std::size_t>(*got);
    }
    return total;
}
}  // namespace

IoResult<File> File::open_read(const std::string& path, const std::atomic<bool>* cancel) {
    // Without O_NONBLOCK a named pipe's open waits for a writer where nothing can end it.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (cancel != nullptr ? O_NONBLOCK : 0));
    if (fd < 0) {
        return std::unexpected(last_system_error());
    }
    File file(fd);
    if (cancel != nullptr) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return std::unexpected(last_system_error());
        }
        file.wait_cancellable(cancel);
    }
    read_ahead(fd);
    return file;
}

void File::wait_cancellable(const std::atomic<bool>* cancel) {
    struct stat status {};
    if (cancel != nullptr && ::fstat(handle_, &status) == 0 &&
        (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode))) {
        cancel_ = cancel;
    }
}

bool File::has_bytes_waiting() const {
    pollfd waiting{handle_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) != 0;
}

// A named pipe opened before its writer came reads as ended (0) until then; poll reports
// nothing for it until a writer has come (POLLIN) or come and gone (POLLHUP), so a read
// after the wait sees the writer's bytes or the true end.
IoResult<void> File::wait_readable() const {
    constexpr int SLICE_MS = 100;
    if (cancel_ == nullptr) {
        return {};
    }
    for (;;) {
        if (cancel_->load(std::memory_order_relaxed)) {
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        }
        pollfd waiting{handle_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, SLICE_MS);
        if (ready > 0) {
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(last_system_error());
        }
    }
}

IoResult<File> File::open_read_at_once(const std::string& path) {
    // O_NONBLOCK lets the open of a pipe without a writer return at once. It is needed for the
    // open alone: left on, a read with no data yet would fail with EAGAIN instead of waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(last_system_error());
    }
    File file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags are written back as they were. On failure
    // the error is taken before the File closes the descriptor, which could change errno.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_system_error());
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      cancel_(std::exchange(other.cancel_, nullptr)),
      allocation_(std::exchange(other.allocation_, {})) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(handle_);
        }
        handle_ = std::exchange(other.handle_, -1);
        cancel_ = std::exchange(other.cancel_, nullptr);
        allocation_ = std::exchange(other.allocation_, {});
    }
    return *this;
}

File::~File() {
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

IoResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    return read_until_full(buffer.size(), [&](std::size_t done) -> IoResult<ssize_t> {
        if (auto waited = wait_readable(); !waited) {
            return std::unexpected(waited.error());
        }
        return ::read(handle_, buffer.data() + done, buffer.size() - done);
    });
}

IoResult<std::size_t> File::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        if (auto waited = wait_readable(); !waited) {
            return std::unexpected(waited.error());
        }
        const ssize_t got = ::read(handle_, buffer.data(), buffer.size());
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(last_system_error());
        }
    }
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return read_until_full(buffer.size(), [&](std::size_t done) -> IoResult<ssize_t> {
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(std::error_code(EINVAL, std::system_category()));
        }
        return ::pread(handle_, buffer.data() + done, buffer.size() - done,
                       static_cast<off_t>(offset + done));
    });
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(handle_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_system_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        wrote(static_cast<std::uint64_t>(put));
    }
    return {};
}

void File::reserve([[maybe_unused]] std::uint64_t size, [[maybe_unused]] SizeKnown known) {
#if TOLVANE_LINUX_CALLS
    struct statfs about {};
    if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::fstatfs(handle_, &about) != 0) {
        return;
    }
    // The magic numbers are 32 bits; f_type is a signed int on 32-bit hosts.
    const auto type = static_cast<std::uint32_t>(about.f_type);
    if (type == BTRFS_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == TMPFS_MAGIC) {
        return;
    }
    if (known == SizeKnown::yes) {
        set_aside(size);
        return;
    }
    allocation_.claimed = size;
    set_aside(std::min(size, 2 * RESERVE_AHEAD));
#endif
}

void File::set_aside([[maybe_unused]] std::uint64_t end) {
#if TOLVANE_LINUX_CALLS
    // Only an aid: a file system without it, or without the room, is told by the writes,
    // and nothing more is set aside.
    const std::uint64_t from = allocation_.reserved;
    if (end <= from) {
        return;
    }
    if (::fallocate(handle_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(end - from)) == 0) {
        allocation_.reserved = end;
    } else {
        allocation_.claimed = 0;
    }
#endif
}

void File::write_behind() {
    allocation_.write_behind = TOLVANE_LINUX_CALLS != 0;
}

void File::wrote(std::uint64_t bytes) {
    Allocation& a = allocation_;
    a.written += bytes;
    if (a.reserved < a.claimed && a.written + RESERVE_AHEAD > a.reserved) {
        set_aside(std::min(a.claimed, a.written + 2 * RESERVE_AHEAD));
    }
    if (!a.write_behind || a.written - a.written_back < WRITE_BEHIND) {
        return;
    }
    a.written_back = a.written;
#if TOLVANE_LINUX_CALLS
    // Only a start: a failure of the write-back itself is reported by the commit's flush.
    ::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

IoResult<std::uint64_t> File::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(std::error_code(EINVAL, std::system_category()));
    }
    const off_t at = ::lseek(handle_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(at);
}

// A move by 0 from the current place changes nothing and reports the offset; on a pipe it fails.
IoResult<std::uint64_t> File::position() {
    const off_t at = ::lseek(handle_, 0, SEEK_CUR);
    if (at < 0) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(at);
}

IoResult<std::uint64_t> File::size() const {
    struct stat status {};
    if (::fstat(handle_, &status) != 0) {
        return std::unexpected(last_system_error());
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// Asks the open descriptor and not the path, so the answer is about the file that will be read
// even if the path is replaced meanwhile.
IoResult<bool> File::is_regular() const {
    struct stat status {};
    if (::fstat(handle_, &status) != 0) {
        return std::unexpected(last_system_error());
    }
    return S_ISREG(status.st_mode);
}

IoResult<void> File::close() {
    // The handle is given up before the close, so that the destructor cannot close the same number
    // again after another open has reused it. A second close() finds -1 and succeeds.
    const int fd = std::exchange(handle_, -1);
    // An interrupted close is not reported as a failure, and it is not tried again.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(last_system_error());
    }
    return {};
}

}  // namespace tolvane
