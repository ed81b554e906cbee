// SPDX-License-Identifier: MIT
// Path helpers on POSIX hosts: queries through std::filesystem (an error answers "no"), and the
// links at a path followed to what they lead to.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "files/native.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "format/ascii_case.hpp"

namespace tolvane {

bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(to_fs_path(path), error);
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(to_fs_path(path), error);
}

namespace {

std::string folded(const std::filesystem::path& name) {
    const std::u8string text = name.u8string();
    return lower_case(std::string(text.begin(), text.end()));
}

// The name under which directory stores the entry that name resolves to: name itself when
// it is there as spelled, else the one entry equal to it with letter case ignored (the way a
// case-insensitive file system resolved it), else nothing.
std::optional<std::filesystem::path> stored_name(const std::filesystem::path& directory,
                                                 const std::filesystem::path& name) {
    std::error_code error;
    std::optional<std::filesystem::path> match;
    int matches = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::filesystem::path entry_name = entry.path().filename();
        if (entry_name == name) {
            return entry_name;
        }
        if (folded(entry_name) == folded(name)) {
            match = entry_name;
            ++matches;
        }
    }
    if (error || matches != 1) {
        return std::nullopt;
    }
    return match;
}

// Two existing paths that differ only in letter case name the same file when each differing
// part resolves to the same stored entry. This catches case-insensitive file systems whose
// drivers give each spelling its own inode number (FAT and exFAT through FUSE).
bool same_entry_in_any_case(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const std::filesystem::path full_a = std::filesystem::canonical(a, error);
    if (error) {
        return false;
    }
    const std::filesystem::path full_b = std::filesystem::canonical(b, error);
    if (error || folded(full_a) != folded(full_b)) {
        return false;
    }
    std::filesystem::path directory;
    for (auto part_a = full_a.begin(), part_b = full_b.begin();
         part_a != full_a.end() && part_b != full_b.end(); ++part_a, ++part_b) {
        if (*part_a == *part_b) {
            directory /= *part_a;
            continue;
        }
        const auto stored_a = stored_name(directory, *part_a);
        const auto stored_b = stored_name(directory, *part_b);
        if (!stored_a || !stored_b || *stored_a != *stored_b) {
            return false;
        }
        directory /= *stored_a;
    }
    return true;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::equivalent(to_fs_path(a), to_fs_path(b), error) && !error) {
        return true;
    }
    return same_entry_in_any_case(to_fs_path(a), to_fs_path(b));
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

namespace {

// The target of the symbolic link at path. st_size cannot size the buffer (procfs links say
// 64 whatever they hold), so the buffer grows until the target fits with room to spare: a
// target that fills the buffer may have been cut.
std::expected<std::string, std::error_code> read_link(const std::string& path) {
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

std::expected<std::string, std::error_code> resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        auto target = read_link(path);
        if (!target) {
            return std::unexpected(target.error());
        }
        // The links of /proc/PID/fd name a deleted file by its old path and " (deleted)":
        // following one would create a new file of that name.
        if (path.starts_with("/proc/") && target->ends_with(" (deleted)")) {
            return std::unexpected(refusal(Refusal::deleted));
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

}  // namespace tolvane
