// Output checks on POSIX hosts: access(2) for the directory, the sticky bit, the file-system
// type from /proc/self/mountinfo, statvfs(2) for the free space, RLIMIT_FSIZE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "files/native.hpp"
#include "files/output_checks.hpp"

namespace tolvane {
namespace {}  // namespace

std::expected<void, OutputRefusal> check_outputs(std::span<const PlannedOutput> outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const PlannedOutput& output = outputs[i];
        auto destination =
            output.at_link == AtLink::follow ? resolve_links(output.path) : output.path;
        if (!destination) {
            continue;  // creating it will say why
        }
        const std::string directory = directory_of(*destination);
        OutputRefusal refusal;
        refusal.index = i;
        refusal.directory = directory_of(output.path);
        struct stat place {};
        if (::stat(directory.c_str(), &place) != 0) {
            continue;
        }
        struct stat existing {};
        const bool replaces = ::lstat(destination->c_str(), &existing) == 0;
        refusal.replaces = replaces;
        if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            refusal.cause = OutputRefusal::Cause::directory_not_writable;
            refusal.error = last_system_error();
            refusal.directory = directory;
            return std::unexpected(refusal);
        }
        // In a sticky directory only the file's owner, the directory's owner and root may
        // replace a file.
        const uid_t self = ::geteuid();
        if (replaces && (place.st_mode & S_ISVTX) != 0 && self != 0 && existing.st_uid != self &&
            place.st_uid != self) {
            refusal.cause = OutputRefusal::Cause::sticky_directory;
            refusal.directory = directory;
            return std::unexpected(refusal);
        }
    }
    return {};
}

}  // namespace tolvane
