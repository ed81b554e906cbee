// Path queries through std::filesystem; an error answers "no".
#include "files/paths.hpp"

#include <optional>
#include <system_error>

#include "format/ascii_case.hpp"

namespace tolvane {

std::filesystem::path to_fs_path(const std::string& path) {
    // The bytes are UTF-8 on every host; on Windows the path type converts them to UTF-16.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

#if !defined(_WIN32)  // Windows asks its own calls: paths_windows.cpp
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
#endif

}  // namespace tolvane
