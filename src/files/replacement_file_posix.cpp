// Replacement files on POSIX hosts: creating one beside its target, under a temporary name or
// none at all, and removing it when it is dropped uncommitted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/interrupt_cleanup.hpp"
#include "files/native.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

// NAME_MAX of the file system that holds directory.
std::size_t longest_name_in(const std::string& directory) {
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

}  // namespace

IoResult<std::string> make_at_temporary_name(const std::string& destination,
                                             const std::function<bool(const std::string&)>& make) {
    const std::size_t longest_name = longest_name_in(directory_of(destination));
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name_for(
            destination, "/", static_cast<unsigned long>(::getpid()), attempt, longest_name);
        if (!add_pending(temporary)) {
            return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
        }
        if (make(temporary)) {
            return temporary;
        }
        const int error = errno;
        remove_pending(temporary);
        if (error != EEXIST) {
            return std::unexpected(std::error_code(error, std::system_category()));
        }
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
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
    const auto made = [&](int fd, std::string temporary) {
        File file(fd);
        keep_permissions(fd);
        ReplacementFile replacement(std::move(file), std::move(temporary), std::move(*destination));
        replacement.at_link_ = at_link;
        replacement.durability_ = durability;
        replacement.replaces_file_ = replaces;
        return replacement;
    };
    // Where the file system allows it, the file has no name at all until it is complete, so
    // that not even SIGKILL or a power cut leaves it behind. 0666 less the umask: what a plain
    // create of the target would give.
    const std::string directory = directory_of(*destination);
    if (const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); fd >= 0) {
        return made(fd, std::string());
    }
    // Older kernels take O_TMPFILE for O_DIRECTORY and answer EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(last_system_error());
    }
    // 0666 less the umask: what a plain create of the target would give.
    int fd = -1;
    auto temporary = make_at_temporary_name(*destination, [&](const std::string& name) {
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0;
    });
    if (!temporary) {
        return std::unexpected(temporary.error());
    }
    return made(fd, std::move(*temporary));
}

ReplacementFile::~ReplacementFile() {
    if (!done_) {
        file_ = File();
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            remove_pending(temporary_);
        }
    }
}

}  // namespace tolvane
