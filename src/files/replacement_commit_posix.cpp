// SPDX-License-Identifier: MIT
// Committing replacement files on POSIX hosts: each takes its target's name by a swap of names
// that keeps the old file until every file of the set is in place, or puts them all back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if TOLVANE_LINUX_CALLS
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "files/temporary_mark.hpp"

namespace tolvane {
namespace {

// Swaps the names first and second in directory at, as atomically as rename replaces one:
// false, with errno set, where the host or the file system cannot (EINVAL, ENOSYS,
// EOPNOTSUPP).
bool swap_names(int at, const std::string& first, const std::string& second) {
#if TOLVANE_LINUX_CALLS
    return ::renameat2(at, first.c_str(), at, second.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
    return ::renameatx_np(at, first.c_str(), at, second.c_str(), RENAME_SWAP) == 0;
#else
    (void)at;
    (void)first;
    (void)second;
    errno = ENOSYS;
    return false;
#endif
}

// Whether names in directory at may be swapped. A FUSE driver takes RENAME_EXCHANGE to code of
// its own, and not every one survives it: exfat-fuse 1.4 (Debian 13) ends, and its mount with
// it. There the name is taken by a plain rename instead.
bool may_swap_names(int at) {
#if TOLVANE_LINUX_CALLS
    constexpr long FUSE_SUPER_MAGIC = 0x65735546;
    struct statfs about {};
    return ::fstatfs(at, &about) != 0 || about.f_type != FUSE_SUPER_MAGIC;
#else
    (void)at;
    return true;
#endif
}

// Renames from to a name that nothing holds in directory at: false, with EEXIST, when
// something does.
bool rename_to_free_name(int at, const std::string& from, const std::string& to) {
#if TOLVANE_LINUX_CALLS
    return ::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    return ::renameatx_np(at, from.c_str(), at, to.c_str(), RENAME_EXCL) == 0;
#else
    (void)at;
    (void)from;
    (void)to;
    errno = ENOSYS;
    return false;
#endif
}

#if TOLVANE_LINUX_CALLS
// Gives an unnamed file a temporary name for name in directory.
IoResult<std::string> link_unnamed(int fd, int directory, const std::string& name) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    return make_at_temporary_name(directory, name, [&](const std::string& temporary) {
        // Through /proc for every user; AT_EMPTY_PATH where /proc is missing (it needs
        // CAP_DAC_READ_SEARCH).
        return ::linkat(AT_FDCWD, by_descriptor.c_str(), directory, temporary.c_str(),
                        AT_SYMLINK_FOLLOW) == 0 ||
               (errno == ENOENT &&
                ::linkat(fd, "", directory, temporary.c_str(), AT_EMPTY_PATH) == 0);
    });
}
#endif

// Flushes a directory, so that the names in it are on the device.
IoResult<void> sync_directory(int directory) {
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// An exclusive flock of each directory of a set of more than one file, in the order of their
// device and inode numbers, for as long as it lives. A directory that takes no flock (opened
// as a bare handle, some network file systems) goes without.
class DirectoriesLocked {
  public:
    explicit DirectoriesLocked(std::span<ReplacementFile* const> files) {
        if (files.size() < 2) {
            return;
        }
        std::vector<std::pair<std::pair<dev_t, ino_t>, int>> directories;
        for (ReplacementFile* file : files) {
            struct stat status {};
            const int fd = file->directory_.native();
            if (::fstat(fd, &status) == 0 &&
                std::ranges::find(directories, std::pair{status.st_dev, status.st_ino},
                                  [](const auto& entry) { return entry.first; }) ==
                    directories.end()) {
                directories.push_back({{status.st_dev, status.st_ino}, fd});
            }
        }
        std::ranges::sort(directories);
        for (const auto& [identity, fd] : directories) {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            locked_.push_back(fd);
        }
    }
    ~DirectoriesLocked() {
        for (const int fd : locked_) {
            ::flock(fd, LOCK_UN);
        }
    }
    DirectoriesLocked(const DirectoriesLocked&) = delete;
    DirectoriesLocked& operator=(const DirectoriesLocked&) = delete;

  private:
    std::vector<int> locked_;
};

IoResult<void> ReplacementFile::flush_data() {
    if (durability_ == Durability::synced) {
        if (::fsync(file_.native()) != 0) {
            return std::unexpected(last_system_error());
        }
    } else {
        // What ext4 does by itself on a rename over a file, and skips on a swap of names and on
        // a rename to a free name: start writing the data back, so that the journal cannot
        // record the name before the blocks behind it (a new name would hold an empty file
        // after a power cut). The bytes are written once, now instead of later.
#if TOLVANE_LINUX_CALLS
        ::sync_file_range(file_.native(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
        // Elsewhere only fsync puts the data before the name.
        if (::fsync(file_.native()) != 0) {
            return std::unexpected(last_system_error());
        }
#endif
    }
    return {};
}

IoResult<void> ReplacementFile::prepare() {
    const int at = directory_.native();
    // The lock lives with the open file description: a second descriptor keeps it while the
    // first is closed (and reports what the close reports), so that another run's sweep cannot
    // take the temporary before it has its name. The interrupt handler closes the second one
    // before it removes the name.
    if (lock_.native() < 0) {
        const int kept = ::fcntl(file_.native(), F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            return std::unexpected(last_system_error());
        }
        lock_ = File::adopt(kept);
        if (!temporary_.empty()) {
            hold_pending_descriptor(at, temporary_, kept);
        }
    }
    if (auto closed = file_.close(); !closed) {
        return closed;
    }
    // The file that stands at the name now is read-locked while it waits under the temporary
    // name, so that no other run's sweep takes it meanwhile (a failed commit puts it back from
    // there), and marked as a temporary, so that a sweep removes it once this run is gone. This
    // is done for every file of a set before the first takes its name.
    struct stat standing {};
    if (::fstatat(at, name_.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(standing.st_mode)) {
        const int old =
            ::openat(at, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (old >= 0) {
            displaced_lock_ = File::adopt(old);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            ::fcntl(old, F_OFD_SETLK, &lock);
            set_temporary_mark(old, true);
        }
    }
    return {};
}

IoResult<void> ReplacementFile::take_place() {
    const int at = directory_.native();
    // An unnamed file cannot be linked over an existing name: it gets a temporary name first,
    // and then takes the destination's like any other.
#if TOLVANE_LINUX_CALLS
    if (temporary_.empty()) {
        auto linked = link_unnamed(lock_.native(), at, name_);
        if (!linked) {
            return std::unexpected(linked.error());
        }
        temporary_ = std::move(*linked);
        hold_pending_descriptor(at, temporary_, lock_.native());
    }
#endif
    // What is swapped out must be what create() agreed to replace: a regular file, or a link
    // that is itself replaced. Anything else that turned up meanwhile (a directory, a pipe) is
    // swapped back in and the commit fails.
    const auto displaceable = [&](const std::string& path) -> IoResult<void> {
        struct stat status {};
        if (::fstatat(at, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISREG(status.st_mode) || (S_ISLNK(status.st_mode) && at_link_ == AtLink::replace)) {
            return {};
        }
        if (S_ISDIR(status.st_mode)) {
            return std::unexpected(std::error_code(EISDIR, std::system_category()));
        }
        return std::unexpected(not_a_regular_file());
    };
    // Runs that write the same new output at once take turns: each failure here means another
    // run's file took or kept the name meanwhile.
    const bool may_swap = may_swap_names(at);
    for (int tries = 0; tries < 64; ++tries) {
        // Swapping the two names replaces the file as atomically as rename does, and keeps
        // the old file under the temporary name until the whole commit has succeeded.
        if (!may_swap) {
            struct stat standing {};
            errno =
                ::fstatat(at, name_.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 ? EINVAL : ENOENT;
        } else if (swap_names(at, temporary_, name_)) {
            if (auto checked = displaceable(temporary_); !checked) {
                swap_names(at, temporary_, name_);
                return checked;
            }
            displaced_ = true;
            // An output does not keep the mark once it has its name. A run killed just before
            // this leaves it on a file that stands under its own name, which no sweep looks
            // at, or, once a later run swaps it out, under a temporary name that run locks.
            set_temporary_mark(lock_.native(), false);
            return {};
        }
        if (errno != ENOENT) {
            break;
        }
        // Nothing stands at the destination: take the name unless something came meanwhile.
        if (rename_to_free_name(at, temporary_, name_)) {
            took_free_name_ = true;
            set_temporary_mark(lock_.native(), false);
            return {};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // Hosts and file systems that cannot swap names (FUSE, some network ones, HFS+) get a
    // plain rename, after the same check. (macOS tells ENOTSUP from EOPNOTSUPP.)
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
        return std::unexpected(last_system_error());
    }
    if (auto checked = displaceable(name_); !checked) {
        return checked;
    }
    struct stat before {};
    const bool was_free = ::fstatat(at, name_.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0;
    if (::renameat(at, temporary_.c_str(), at, name_.c_str()) != 0) {
        if (errno == EEXIST && !was_free) {
            return take_place_beside_old();
        }
        return std::unexpected(last_system_error());
    }
    took_free_name_ = was_free;
    set_temporary_mark(lock_.native(), false);
    return {};
}

// For file systems whose rename does not replace an existing file (fusefat 0.3 refuses with
// EEXIST): the old file is renamed to a hidden name of its own, the new one takes the free
// name, and the old one stays until the commit settles, as after a swap. Between the two
// renames the name is free; a power cut there leaves the old file under the hidden name.
IoResult<void> ReplacementFile::take_place_beside_old() {
    const int at = directory_.native();
    auto aside = make_at_temporary_name(at, name_, [&](const std::string& candidate) {
        struct stat status {};
        if (::fstatat(at, candidate.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::renameat(at, name_.c_str(), at, candidate.c_str()) == 0;
    });
    if (!aside) {
        return std::unexpected(aside.error());
    }
    if (::renameat(at, temporary_.c_str(), at, name_.c_str()) != 0) {
        const std::error_code error = last_system_error();
        ::renameat(at, aside->c_str(), at, name_.c_str());
        remove_pending(at, *aside);
        return std::unexpected(error);
    }
    remove_pending(at, temporary_);
    temporary_ = std::move(*aside);
    displaced_ = true;
    moved_aside_ = true;
    set_temporary_mark(lock_.native(), false);
    return {};
}

void ReplacementFile::put_back() {
    const int at = directory_.native();
    if (displaced_ && moved_aside_) {
        // Where rename cannot replace, the new file goes before the old one is renamed back.
        if (::unlinkat(at, name_.c_str(), 0) == 0 &&
            ::renameat(at, temporary_.c_str(), at, name_.c_str()) == 0 &&
            displaced_lock_.native() >= 0) {
            set_temporary_mark(displaced_lock_.native(), false);
        }
        displaced_ = false;
        moved_aside_ = false;
        displaced_lock_ = File();
        lock_ = File();
        return;
    }
    if (displaced_ && swap_names(at, temporary_, name_)) {
        displaced_ = false;
        if (displaced_lock_.native() >= 0) {
            set_temporary_mark(displaced_lock_.native(), false);
        }
        displaced_lock_ = File();
        lock_ = File();
        ::unlinkat(at, temporary_.c_str(), 0);
        return;
    }
    // Nothing stood there before: the new file goes again. A file that a plain rename
    // replaced is gone, and the new one stays in its place.
    if (took_free_name_) {
        ::unlinkat(at, name_.c_str(), 0);
        took_free_name_ = false;
    }
}

void ReplacementFile::settle() {
    done_ = true;
    // The old file moved aside goes only once the new one's name is on the device: else a
    // power cut could keep its removal and lose the new name, leaving neither.
    if (displaced_ && (!moved_aside_ || sync_directory(directory_.native()))) {
        ::unlinkat(directory_.native(), temporary_.c_str(), 0);
    }
    if (displaced_) {
        displaced_ = false;
    }
    remove_pending(directory_.native(), temporary_);
    displaced_lock_ = File();
    lock_ = File();
}

std::expected<void, CommitFailure> commit_together(std::span<ReplacementFile* const> files) {
    // The flushes may take long: an interrupt during them still cleans up at once.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto flushed = files[i]->flush_data(); !flushed) {
            return std::unexpected(CommitFailure{i, flushed.error()});
        }
    }
    // Two sets committed into one directory at once (two unpacks) would interleave their
    // renames and leave pieces of both: a set takes its directories' locks for its renames,
    // before the interrupts are held back, so that an interrupt while it waits still ends it.
    const DirectoriesLocked locked(files);
    // An interrupt in the middle would leave some files renamed and others not; the few
    // renames are done with the interrupts held back, and they come after.
    InterruptsHeld held;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto prepared = files[i]->prepare(); !prepared) {
            return std::unexpected(CommitFailure{i, prepared.error()});
        }
    }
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
        if (auto synced = sync_directory(files[i]->directory_.native()); !synced) {
            return std::unexpected(CommitFailure{i, synced.error(), true});
        }
        synced_directories.push_back(directory);
    }
    return {};
}

}  // namespace tolvane
