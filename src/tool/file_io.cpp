#include "tool/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

namespace tolvane {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The one temporary file that exists at a time, removed by the signal handler. The name is
// kept in a static buffer because the handler may only call async-signal-safe functions.
char pending_temporary[4096];
std::atomic<bool> pending_set{false};

extern "C" void remove_pending_and_reraise(int signal_number) {
    if (pending_set.load()) {
        ::unlink(pending_temporary);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_interrupt_cleanup() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

bool set_pending(const std::string& path) {
    if (path.size() >= sizeof pending_temporary) {
        return false;
    }
    pending_set.store(false);
    std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
    pending_set.store(true);
    return true;
}

void clear_pending() {
    pending_set.store(false);
}

// Follows a chain of symbolic links at path, so that the file they lead to is replaced.
IoResult<std::string> resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::vector<char> target(
            static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return std::unexpected(last_error());
        }
        std::string next(target.data(), static_cast<std::size_t>(length));
        if (next.empty() || next[0] != '/') {
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                next = path.substr(0, slash + 1) + next;
            }
        }
        path = std::move(next);
    }
    return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

std::string temporary_name_for(const std::string& destination, unsigned attempt) {
    const std::size_t slash = destination.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    return directory + "." + base + ".tolvane-" + std::to_string(::getpid()) + "-" +
           std::to_string(attempt) + ".tmp";
}

}  // namespace

std::filesystem::path to_fs_path(const std::string& path) {
    return std::filesystem::path(path);
}

bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(to_fs_path(path), error);
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(to_fs_path(path), error);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(to_fs_path(a), to_fs_path(b), error) && !error;
}

std::string describe(const std::error_code& error) {
    return error.message();
}

IoResult<File> File::open_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    File file(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

IoResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t got = ::read(fd_, buffer.data() + total, buffer.size() - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
}

IoResult<std::uint64_t> File::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(std::error_code(EINVAL, std::system_category()));
    }
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(at);
}

IoResult<std::uint64_t> File::position() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(at);
}

IoResult<std::uint64_t> File::size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(status.st_size);
}

IoResult<bool> File::is_regular() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return std::unexpected(last_error());
    }
    return S_ISREG(status.st_mode);
}

IoResult<void> File::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(last_error());
    }
    return {};
}

BufferedReader::BufferedReader(File& file) : file_(file), buffer_(CAPACITY) {}

IoResult<std::span<const std::uint8_t>> BufferedReader::read(std::size_t n) {
    n = std::min(n, CAPACITY);
    if (end_ - begin_ < n && !at_end_) {
        // Keep the piece contiguous: move the few bytes left to the front, then refill.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        auto got = file_.read(std::span(buffer_).subspan(end_));
        if (!got) {
            return std::unexpected(got.error());
        }
        if (end_ + *got < buffer_.size()) {
            at_end_ = true;
        }
        end_ += *got;
    }
    const std::size_t take = std::min(n, end_ - begin_);
    const std::span<const std::uint8_t> piece(buffer_.data() + begin_, take);
    begin_ += take;
    return piece;
}

IoResult<void> BufferedReader::seek(std::uint64_t offset) {
    begin_ = end_ = 0;
    at_end_ = false;
    auto at = file_.seek(offset);
    if (!at) {
        return std::unexpected(at.error());
    }
    return {};
}

IoResult<void> BufferedReader::sync_file_position() {
    auto at = file_.position();
    if (!at) {
        return std::unexpected(at.error());
    }
    return seek(*at - (end_ - begin_));
}

BufferedWriter::BufferedWriter(File& file) : file_(file) {
    buffer_.reserve(CAPACITY);
}

IoResult<void> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > CAPACITY) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        if (bytes.size() >= CAPACITY) {
            return file_.write_all(bytes);
        }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

IoResult<void> BufferedWriter::flush() {
    if (buffer_.empty()) {
        return {};
    }
    auto written = file_.write_all(buffer_);
    buffer_.clear();
    return written;
}

IoResult<ReplacementFile> ReplacementFile::create(const std::string& target) {
    auto destination = resolve_links(target);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    struct stat existing {};
    const bool replaces = ::stat(destination->c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode)) {
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    }
    install_interrupt_cleanup();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name_for(*destination, attempt);
        if (!set_pending(temporary)) {
            return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
        }
        // 0666 less the umask: what a plain create of the target would give.
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            clear_pending();
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(last_error());
        }
        File file(fd);
        if (replaces && S_ISREG(existing.st_mode)) {
            ::fchmod(fd, existing.st_mode & 07777);
        }
        return ReplacementFile(std::move(file), std::move(temporary), std::move(*destination));
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

ReplacementFile::ReplacementFile(File file, std::string temporary, std::string destination)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      destination_(std::move(destination)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      done_(std::exchange(other.done_, true)) {}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        ::unlink(temporary_.c_str());
        clear_pending();
    }
}

IoResult<void> ReplacementFile::commit() {
    if (auto closed = file_.close(); !closed) {
        return closed;
    }
#if defined(RENAME_EXCHANGE)
    // Swapping the two names replaces the file as atomically as rename does, without the
    // implicit flush some file systems start on a rename over an existing file; the old file,
    // now under the temporary name, is removed after (or by the interrupt handler).
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                    RENAME_EXCHANGE) == 0) {
        done_ = true;
        ::unlink(temporary_.c_str());
        clear_pending();
        return {};
    }
#endif
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    done_ = true;
    clear_pending();
    return {};
}

}  // namespace tolvane
