// SPDX-License-Identifier: MIT
// Output checks on POSIX hosts: access(2) for the directory, the sticky bit, the file-system
// type (Linux: statfs(2) and /proc/self/mountinfo; macOS and the BSDs: the type's name that
// statfs or statvfs gives), statvfs(2) for the free space, RLIMIT_FSIZE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if TOLVANE_LINUX_CALLS
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "files/file.hpp"
#include "files/native.hpp"
#include "files/output_checks.hpp"
#include "files/paths.hpp"

namespace tolvane {
namespace {

#if TOLVANE_LINUX_CALLS
constexpr long MSDOS_MAGIC = 0x4d44;  // the kernel's FAT drivers (vfat, msdos)

// The fields of a mountinfo line, which spaces divide (a space inside a path is "\040").
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t end = std::min(line.find(' '), line.size());
        if (end > 0) {
            fields.push_back(line.substr(0, end));
        }
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    return fields;
}

// The type of the file system whose device is device, as mountinfo names it ("ext4",
// "fuse.fusefat", "fuseblk"). Read without iostreams: their locale alone added about 0.3 MiB of
// the C++ library's pages to every run's memory.
std::string file_system_type(dev_t device) {
    auto mountinfo = File::open_read("/proc/self/mountinfo");
    if (!mountinfo) {
        return {};
    }
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string text;
    std::uint8_t buffer[4096];
    for (;;) {
        auto got = mountinfo->read(buffer);
        if (!got || *got == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer), *got);
    }
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::vector<std::string_view> fields = fields_of(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (fields.size() < 6 || fields[2] != wanted) {
            continue;
        }
        // The type follows the lone "-" that ends the optional fields.
        for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
            if (fields[i] == "-") {
                return std::string(fields[i + 1]);
            }
        }
    }
    return {};
}

// The largest file the file system at directory holds, where it is smaller than any image
// could need: FAT stores sizes in 32 bits. pathconf's _PC_FILESIZEBITS is not asked: the C
// library answers 32 for every file system it does not know, exFAT and NTFS through FUSE
// among them, which hold far larger files.
std::optional<std::uint64_t> largest_file(const std::string& directory, dev_t device,
                                          std::string& kind) {
    struct statfs about {};
    const std::string type = file_system_type(device);
    const bool fat = (::statfs(directory.c_str(), &about) == 0 && about.f_type == MSDOS_MAGIC) ||
                     type == "vfat" || type == "msdos" || type.ends_with(".fusefat");
    if (!fat) {
        return std::nullopt;
    }
    kind = "FAT";
    return 0xFFFFFFFFull;
}
#else
// The type's name as the host gives it: "msdos" on macOS, NetBSD and OpenBSD, "msdosfs" on
// FreeBSD. A host that names no type (Linux in the portable build) finds no FAT here: a write
// past FAT's limit then fails as it reaches it, with the file system's own error.
std::optional<std::uint64_t> largest_file(const std::string& directory, dev_t, std::string& kind) {
    std::string type;
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
    struct statfs about {};
    if (::statfs(directory.c_str(), &about) == 0) {
        type = about.f_fstypename;
    }
#elif defined(__NetBSD__)
    struct statvfs about {};
    if (::statvfs(directory.c_str(), &about) == 0) {
        type = about.f_fstypename;
    }
#else
    (void)directory;
#endif
    if (type != "msdos" && type != "msdosfs") {
        return std::nullopt;
    }
    kind = "FAT";
    return 0xFFFFFFFFull;
}
#endif

std::uint64_t rounded_up(std::uint64_t size, std::uint64_t block) {
    return block == 0 ? size : (size + block - 1) / block * block;
}

}  // namespace

std::expected<void, OutputRefusal> check_outputs(std::span<const PlannedOutput> outputs) {
    std::map<dev_t, OutputRoom> rooms;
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
        // A file where the directory should be (u.img/x): creating it says "Not a directory".
        if (::stat(directory.c_str(), &place) != 0 || !S_ISDIR(place.st_mode)) {
            continue;
        }
        struct stat existing {};
        const bool replaces = ::lstat(destination->c_str(), &existing) == 0;
        if (replaces && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
            continue;  // not replaced at all, whoever runs it: creating it will say so
        }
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
        if (auto largest = largest_file(directory, place.st_dev, refusal.file_system);
            largest && output.size > *largest) {
            refusal.cause = OutputRefusal::Cause::file_too_large;
            refusal.directory = directory;
            refusal.needed = output.size;
            refusal.limit = *largest;
            return std::unexpected(refusal);
        }
        struct rlimit file_limit {};
        if (::getrlimit(RLIMIT_FSIZE, &file_limit) == 0 && file_limit.rlim_cur != RLIM_INFINITY &&
            output.size > file_limit.rlim_cur) {
            refusal.cause = OutputRefusal::Cause::process_file_limit;
            refusal.needed = output.size;
            refusal.limit = file_limit.rlim_cur;
            return std::unexpected(refusal);
        }
        // Some FUSE drivers report no blocks at all: they cannot say what is free.
        struct statvfs space {};
        if (::statvfs(directory.c_str(), &space) != 0 || space.f_blocks == 0) {
            continue;
        }
        auto [room, added] = rooms.try_emplace(place.st_dev);
        if (added) {
            room->second.first = i;
            room->second.directory = directory;
            // Root may use the blocks kept back for it.
            room->second.free =
                static_cast<std::uint64_t>(self == 0 ? space.f_bfree : space.f_bavail) *
                space.f_frsize;
        }
        room->second.needed += rounded_up(output.size, space.f_bsize);
        room->second.replaces = room->second.replaces || replaces;
    }
    return refuse_short_room(rooms);
}

}  // namespace tolvane
