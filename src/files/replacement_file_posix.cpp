// Replacement files on POSIX hosts, and the signal handlers that clean them up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "files/native.hpp"
#include "files/pending_temporary.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

namespace {

// The target of the symbolic link at path. st_size cannot size the buffer (procfs links say
// 64 whatever they hold), so the buffer grows until the target fits with room to spare: a
// target that fills the buffer may have been cut.
IoResult<std::string> read_link(const std::string& path) {
    for (std::size_t capacity = 256; capacity <= (1u << 20); capacity *= 4) {
        std::string target(capacity, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return std::unexpected(last_system_error());
        }
        if (static_cast<std::size_t>(length) < capacity) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
    }
    return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
}

}  // namespace

IoResult<std::string> resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        auto target = read_link(path);
        if (!target) {
            return std::unexpected(target.error());
        }
        // A relative target is relative to the link's directory.
        const std::size_t slash = path.rfind('/');
        if (target->starts_with('/') || slash == std::string::npos) {
            path = *target;
        } else {
            path = path.substr(0, slash + 1) + *target;
        }
    }
    return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

namespace {

// The temporary files that exist at a time (unpack writes three before naming any), removed
// by the signal handler.
PendingTemporary<char, 4096> pending[4];

extern "C" void remove_pending_and_reraise(int signal_number) {
    for (const PendingTemporary<char, 4096>& slot : pending) {
        if (const char* name = slot.get()) {
            ::unlink(name);
        }
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Every signal whose default action ends the process, apart from SIGKILL and SIGSTOP, which
// cannot be caught, and the faults, which are listed apart: they are not held back.
std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) {
        signals.push_back(real_time);
    }
    return signals;
}
constexpr int FAULT_SIGNALS[] = {SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// Holds back the asynchronous signals, for as long as it lives.
class InterruptsHeld {
  public:
    InterruptsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal_number : terminating_signals()) {
            sigaddset(&held, signal_number);
        }
        ::sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    sigset_t previous_{};
};

// Only a signal left at its default action gets the cleanup. One that was ignored when the
// process started stays ignored: under nohup, or as a background job of a shell, the hang-up is
// meant to pass by. One that already has a handler keeps it: a sanitizer's fault reports, or a
// fuzzer's SIGALRM timeout, belong to whoever installed them.
void install_cleanup_for(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 ||
        (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

void install_interrupt_cleanup() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (PendingTemporary<char, 4096>& slot : pending) {
        slot.enable();
    }
    for (int signal_number : terminating_signals()) {
        install_cleanup_for(signal_number);
    }
    for (int signal_number : FAULT_SIGNALS) {
        install_cleanup_for(signal_number);
    }
}

bool set_pending(const std::string& path) {
    for (PendingTemporary<char, 4096>& slot : pending) {
        if (slot.get() == nullptr) {
            return slot.set(path);
        }
    }
    return false;
}

void clear_pending(const std::string& path) {
    for (PendingTemporary<char, 4096>& slot : pending) {
        if (const char* name = slot.get(); name != nullptr && path == name) {
            slot.clear();
        }
    }
}

// NAME_MAX of the file system that holds directory.
std::size_t longest_name_in(const std::string& directory) {
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

}  // namespace

void install_interrupt_handlers() {
    install_interrupt_cleanup();
}

IoResult<ReplacementFile> ReplacementFile::create(const std::string& target, AtLink at_link,
                                                  Durability durability) {
    auto destination =
        at_link == AtLink::follow ? resolve_links(target) : IoResult<std::string>(target);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    struct stat existing {};
    bool replaces = ::lstat(destination->c_str(), &existing) == 0;
    // A link that is itself replaced gives the new file nothing: it is a plain create.
    const bool link_replaced = replaces && S_ISLNK(existing.st_mode);
    replaces = replaces && !link_replaced;
    if (replaces && S_ISDIR(existing.st_mode)) {
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    }
    // A device, a pipe or a socket would be replaced by a regular file, not written to.
    if (replaces && !S_ISREG(existing.st_mode)) {
        return std::unexpected(not_a_regular_file());
    }
    // Owner and group are kept where the process may set them, as editors do; when either
    // could not be kept the set-user-ID and set-group-ID bits go, or the replacement would
    // run with rights the old file's owner never gave.
    const auto keep_permissions = [&](int fd) {
        if (!replaces) {
            return;
        }
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
        mode_t mode = existing.st_mode & 07777;
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_uid != existing.st_uid ||
            now.st_gid != existing.st_gid) {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        ::fchmod(fd, mode);
    };
    // Where the file system allows it, the file has no name at all until it is complete, so
    // that not even SIGKILL or a power cut leaves it behind. 0666 less the umask: what a plain
    // create of the target would give.
    const std::string directory = directory_of(*destination);
    if (const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); fd >= 0) {
        File file(fd);
        keep_permissions(fd);
        ReplacementFile made(std::move(file), std::string(), std::move(*destination));
        made.at_link_ = at_link;
        made.durability_ = durability;
        made.replaces_file_ = replaces;
        return made;
    }
    // Older kernels take O_TMPFILE for O_DIRECTORY and answer EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(last_system_error());
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary =
            temporary_name_for(*destination, "/", static_cast<unsigned long>(::getpid()), attempt,
                               longest_name_in(directory));
        if (!set_pending(temporary)) {
            return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
        }
        // 0666 less the umask: what a plain create of the target would give.
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            clear_pending(temporary);
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(last_system_error());
        }
        File file(fd);
        keep_permissions(fd);
        ReplacementFile made(std::move(file), std::move(temporary), std::move(*destination));
        made.at_link_ = at_link;
        made.durability_ = durability;
        made.replaces_file_ = replaces;
        return made;
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            clear_pending(temporary_);
        }
    }
}

namespace {

// Gives an unnamed file a temporary name beside destination.
IoResult<std::string> link_unnamed(int fd, const std::string& destination) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary =
            temporary_name_for(destination, "/", static_cast<unsigned long>(::getpid()), attempt,
                               longest_name_in(directory_of(destination)));
        if (!set_pending(temporary)) {
            return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
        }
        // Through /proc for every user; AT_EMPTY_PATH where /proc is missing (it needs
        // CAP_DAC_READ_SEARCH).
        if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, temporary.c_str(),
                     AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT &&
             ::linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0)) {
            return temporary;
        }
        clear_pending(temporary);
        if (errno != EEXIST) {
            return std::unexpected(last_system_error());
        }
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

// Flushes a directory, so that the names in it are on the device.
IoResult<void> sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_system_error());
    }
    const bool synced = ::fsync(fd) == 0;
    const std::error_code error = last_system_error();
    ::close(fd);
    if (!synced) {
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

IoResult<void> ReplacementFile::flush_data() {
    if (durability_ == Durability::synced) {
        if (::fsync(file_.native()) != 0) {
            return std::unexpected(last_system_error());
        }
    } else if (replaces_file_) {
        // What ext4 does by itself on a rename over a file, and skips on a swap of names:
        // start writing the data back, so that the journal cannot record the new name before
        // the blocks behind it. The bytes are written once, now instead of later.
        ::sync_file_range(file_.native(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return {};
}

IoResult<void> ReplacementFile::take_place() {
    // An unnamed file cannot be linked over an existing name: it gets a temporary name first,
    // and then takes the destination's like any other.
    if (temporary_.empty()) {
        auto linked = link_unnamed(file_.native(), destination_);
        if (!linked) {
            return std::unexpected(linked.error());
        }
        temporary_ = std::move(*linked);
    }
    if (auto closed = file_.close(); !closed) {
        return closed;
    }
    // What is swapped out must be what create() agreed to replace: a regular file, or a link
    // that is itself replaced. Anything else that turned up meanwhile (a directory, a pipe) is
    // swapped back in and the commit fails.
    const auto displaceable = [&](const std::string& path) -> IoResult<void> {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) ||
            (S_ISLNK(status.st_mode) && at_link_ == AtLink::replace)) {
            return {};
        }
        if (S_ISDIR(status.st_mode)) {
            return std::unexpected(std::error_code(EISDIR, std::system_category()));
        }
        return std::unexpected(not_a_regular_file());
    };
    for (int tries = 0; tries < 3; ++tries) {
        // Swapping the two names replaces the file as atomically as rename does, and keeps
        // the old file under the temporary name until the whole commit has succeeded.
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                        RENAME_EXCHANGE) == 0) {
            if (auto checked = displaceable(temporary_); !checked) {
                ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                            RENAME_EXCHANGE);
                return checked;
            }
            displaced_ = true;
            return {};
        }
        if (errno != ENOENT) {
            break;
        }
        // Nothing stands at the destination: take the name unless something came meanwhile.
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                        RENAME_NOREPLACE) == 0) {
            took_free_name_ = true;
            return {};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // File systems that cannot swap names (FUSE, some network ones) get a plain rename, after
    // the same check.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(last_system_error());
    }
    if (auto checked = displaceable(destination_); !checked) {
        return checked;
    }
    struct stat before {};
    const bool was_free = ::lstat(destination_.c_str(), &before) != 0;
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        return std::unexpected(last_system_error());
    }
    took_free_name_ = was_free;
    return {};
}

void ReplacementFile::put_back() {
    if (displaced_ && ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                                  RENAME_EXCHANGE) == 0) {
        displaced_ = false;
        ::unlink(temporary_.c_str());
        return;
    }
    // Nothing stood there before: the new file goes again. A file that a plain rename
    // replaced is gone, and the new one stays in its place.
    if (took_free_name_) {
        ::unlink(destination_.c_str());
        took_free_name_ = false;
    }
}

void ReplacementFile::settle() {
    done_ = true;
    if (displaced_) {
        ::unlink(temporary_.c_str());
        displaced_ = false;
    }
    clear_pending(temporary_);
}

std::expected<void, CommitFailure> commit_together(std::span<ReplacementFile* const> files) {
    // The flushes may take long: an interrupt during them still cleans up at once.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto flushed = files[i]->flush_data(); !flushed) {
            return std::unexpected(CommitFailure{i, flushed.error()});
        }
    }
    // An interrupt in the middle would leave some files renamed and others not; the few
    // renames are done with the interrupts held back, and they come after.
    InterruptsHeld held;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto placed = files[i]->take_place(); !placed) {
            for (std::size_t j = i; j-- > 0;) {
                files[j]->put_back();
            }
            return std::unexpected(CommitFailure{i, placed.error()});
        }
    }
    for (ReplacementFile* file : files) {
        file->settle();
    }
    // With --sync the names, too, are on the device before the commit returns.
    std::vector<std::string> synced_directories;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string directory = directory_of(files[i]->destination_);
        if (files[i]->durability_ != Durability::synced ||
            std::ranges::find(synced_directories, directory) != synced_directories.end()) {
            continue;
        }
        if (auto synced = sync_directory(directory); !synced) {
            return std::unexpected(CommitFailure{i, synced.error()});
        }
        synced_directories.push_back(directory);
    }
    return {};
}

}  // namespace tolvane
