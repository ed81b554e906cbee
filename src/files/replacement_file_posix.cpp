// SPDX-License-Identifier: MIT
// Replacement files on POSIX hosts: creating one beside its target, under a temporary name or
// none at all, removing it when it is dropped uncommitted, and removing the temporaries that
// runs killed before they could clean up left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "files/temporary_mark.hpp"

namespace tolvane {
namespace {

// NAME_MAX of the file system that holds the directory.
std::size_t longest_name_in(int directory) {
    const long longest = ::fpathconf(directory, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

// The directory that holds path, opened once: every later step works relative to it, so that
// only the name must fit within the system's limits, and a directory renamed or swapped for a
// symbolic link meanwhile cannot send the output elsewhere. One that may be written and
// searched but not listed is opened as a bare handle.
IoResult<File> open_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
#if TOLVANE_LINUX_CALLS
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
        fd = ::open(path.c_str(), O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#endif
    }
    if (fd < 0) {
        return std::unexpected(last_system_error());
    }
    return File::adopt(fd);
}

// Marks a temporary as in use for as long as its open file description lives, which ends
// with the process however it ends, SIGKILL included: a later run removes only temporaries
// it can lock. A fresh file may be held for a moment by a run that looks at it (and leaves
// it, as it has no mark yet): wait for that. False where the file system has no such locks.
bool lock_temporary(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether some other open file description holds a lock on any byte of the file.
bool locked_elsewhere(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// Whether no other process has the file open for writing: a write lease can only be taken
// then. Where leases are not kept (some network and FUSE file systems) the locks decide.
bool open_elsewhere([[maybe_unused]] int fd, bool& leased) {
    leased = false;
#if defined(__linux__)
    // Another process's open of the file breaks the lease, and the break is signalled to the
    // holder: SIGIO unless told otherwise, which ends a process. SIGURG is ignored unless a
    // program asks for it, and the lease goes a moment later anyway.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        leased = true;
        return false;
    }
    return errno == EAGAIN || errno == EBUSY;
#else
    return false;
#endif
}

// Removes name from directory if it is provably a temporary that a run of this tool left:
// a regular file of this user, that no open file description holds locked (every run holds
// its temporaries locked while it lives, and the file that it swaps out of an output's
// name), that no other process has open for writing, and that carries the mark of a
// temporary where the file system keeps marks. Our read lock, held until the name is gone,
// keeps any run from taking the file meanwhile.
void remove_if_stale(int directory, const char* name) {
    const int fd =
        ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const File file = File::adopt(fd);
    struct stat opened {};
    struct stat named {};
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
        ::fcntl(fd, F_OFD_SETLK, &lock) != 0 || locked_elsewhere(fd) ||
        temporary_mark(fd) == Mark::absent) {
        return;
    }
    bool leased = false;
    if (!open_elsewhere(fd, leased) &&
        ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(opened, named)) {
        ::unlinkat(directory, name, 0);
    }
#if defined(__linux__)
    if (leased) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
#endif
}

// Removes the temporaries that runs which ended without cleaning up (SIGKILL, a power cut)
// left in the directory. A directory that cannot be listed keeps them.
void remove_stale_temporaries(int directory) {
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_temporary_name(entry->d_name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        remove_if_stale(directory, name.c_str());
    }
}

}  // namespace

IoResult<std::string> make_at_temporary_name(int directory, const std::string& name,
                                             const std::function<bool(const std::string&)>& make) {
    const std::size_t longest_name = longest_name_in(directory);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name_for(
            name, "/", static_cast<unsigned long>(::getpid()), attempt, longest_name);
        if (!add_pending(directory, temporary)) {
            return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
        }
        if (make(temporary)) {
            return temporary;
        }
        const int error = errno;
        remove_pending(directory, temporary);
        if (error != EEXIST) {
            return std::unexpected(std::error_code(error, std::system_category()));
        }
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

IoResult<ReplacementFile> ReplacementFile::create(const std::string& target, AtLink at_link,
                                                  Durability durability, const FileIdentity*) {
    auto destination =
        at_link == AtLink::follow ? resolve_links(target) : IoResult<std::string>(target);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    auto directory = open_directory(directory_of(*destination));
    if (!directory) {
        return std::unexpected(directory.error());
    }
    const int at = directory->native();
    const std::size_t slash = destination->rfind('/');
    std::string name = slash == std::string::npos ? *destination : destination->substr(slash + 1);
    if (name.empty()) {
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    }
    remove_stale_temporaries(at);
    struct stat existing {};
    bool replaces = ::fstatat(at, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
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
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
            // Neither was kept: the owner and group the file has now decide below.
        }
        mode_t mode = existing.st_mode & 07777;
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_uid != existing.st_uid ||
            now.st_gid != existing.st_gid) {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        ::fchmod(fd, mode);
    };
    const auto made = [&](int fd, std::string temporary) {
        File file(fd);
        file.write_behind();
        keep_permissions(fd);
        ReplacementFile replacement(std::move(file), std::move(temporary), std::move(*destination));
        replacement.at_link_ = at_link;
        replacement.durability_ = durability;
        replacement.replaces_file_ = replaces;
        replacement.directory_ = std::move(*directory);
        replacement.name_ = std::move(name);
        return replacement;
    };
    // Where the file system allows it, the file has no name at all until it is complete, so
    // that not even SIGKILL or a power cut leaves it behind. 0666 less the umask: what a plain
    // create of the target would give.
#if TOLVANE_LINUX_CALLS
    if (const int fd = ::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); fd >= 0) {
        lock_temporary(fd);  // for the hidden name it takes on commit
        set_temporary_mark(fd, true);
        return made(fd, std::string());
    }
    // Older kernels take O_TMPFILE for O_DIRECTORY and answer EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(last_system_error());
    }
#endif
    // Elsewhere, and where the file system has no unnamed files, a named temporary beside the
    // destination.
    int fd = -1;
    auto temporary = make_at_temporary_name(at, name, [&](const std::string& candidate) {
        fd = ::openat(at, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return false;
        }
        // Where the file system keeps no marks, another run may have taken the new file for
        // stale between the create and the lock, and removed it: then the next name is tried.
        struct stat opened {};
        struct stat named {};
        if (lock_temporary(fd) &&
            (::fstat(fd, &opened) != 0 ||
             ::fstatat(at, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             !same_inode(opened, named))) {
            ::close(fd);
            errno = EEXIST;
            return false;
        }
        set_temporary_mark(fd, true);
        hold_pending_descriptor(at, candidate, fd);
        return true;
    });
    if (!temporary) {
        return std::unexpected(temporary.error());
    }
    return made(fd, std::move(*temporary));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        if (!temporary_.empty()) {
            hold_pending_descriptor(directory_.native(), temporary_, -1);
        }
        file_ = File();
        lock_ = File();
        displaced_lock_ = File();
        if (!temporary_.empty()) {
            ::unlinkat(directory_.native(), temporary_.c_str(), 0);
            remove_pending(directory_.native(), temporary_);
        }
    }
}

// What creating a replacement would refuse, found before anything is written: a directory, or
// a device, pipe or socket (a link is replaced itself).
IoResult<void> check_replaceable(const std::string& path) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0 || S_ISREG(existing.st_mode) ||
        S_ISLNK(existing.st_mode)) {
        return {};
    }
    if (S_ISDIR(existing.st_mode)) {
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    }
    return std::unexpected(not_a_regular_file());
}

}  // namespace tolvane
