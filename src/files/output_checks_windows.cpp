// SPDX-License-Identifier: MIT
// Output checks on Windows: the file-system name of the output's directory
// (GetVolumeInformationByHandleW), for FAT's size limit, and the free space there
// (GetDiskFreeSpaceExW). Whether the target itself can be
// replaced (a device name, a read-only file, one held open) is check_replaceable's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <map>
#include <optional>

#include "files/native.hpp"
#include "files/output_checks.hpp"

namespace tolvane {
namespace {

// The directory that holds path, as a path that can be opened: "." for a bare name, "C:" for
// "C:u.img" (the current directory of drive C:), "C:\" for "C:\u.img", "\" for "\u.img".
std::string directory_of(const std::string& path) {
    const std::size_t end = path.find_last_of(WINDOWS_DIRECTORY_ENDS);
    if (end == std::string::npos) {
        return ".";
    }
    if (path[end] == ':' || end == 0 || path[end - 1] == ':') {
        return path.substr(0, end + 1);
    }
    return path.substr(0, end);
}

// The name Windows gives the file system that holds directory ("NTFS", "FAT32"), or nothing
// when it cannot be asked. Asked through a handle to the directory itself, so that a volume
// mounted in a folder of another answers for itself, and without opening the volume's device
// (which needs rights a user may lack, and which Wine complains about on standard error).
std::optional<std::wstring> file_system_name(const std::string& directory) {
    HANDLE handle = ::CreateFileW(wide(directory).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    wchar_t name[MAX_PATH + 1] = {};
    const bool known = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr,
                                                       nullptr, name, MAX_PATH + 1) != 0;
    ::CloseHandle(handle);
    if (!known) {
        return std::nullopt;
    }
    return std::wstring(name);
}

// The largest file the file system at directory holds, where it is smaller than any image
// could need: FAT (FAT12 and FAT16, which Windows names "FAT", and FAT32) stores sizes in
// 32 bits.
std::optional<std::uint64_t> largest_file(const std::string& directory, std::string& kind) {
    const std::optional<std::wstring> name = file_system_name(directory);
    if (!name || (*name != L"FAT" && *name != L"FAT32")) {
        return std::nullopt;
    }
    kind = narrow(*name);
    return 0xFFFFFFFFull;
}

}  // namespace

std::expected<void, OutputRefusal> check_outputs(std::span<const PlannedOutput> outputs) {
    // Outputs are counted together by the directory they are written to: that is how unpack's
    // pieces share a disk, and outputs in other directories are never added up wrongly.
    std::map<std::string, OutputRoom> rooms;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const PlannedOutput& output = outputs[i];
        const std::string directory = directory_of(output.path);
        const DWORD attributes = ::GetFileAttributesW(wide(output.path).c_str());
        const bool replaces = attributes != INVALID_FILE_ATTRIBUTES;
        if (replaces && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;  // not replaced at all: creating it will say so
        }
        OutputRefusal refusal;
        refusal.index = i;
        refusal.directory = directory;
        refusal.replaces = replaces;
        if (auto largest = largest_file(directory, refusal.file_system);
            largest && output.size > *largest) {
            refusal.cause = OutputRefusal::Cause::file_too_large;
            refusal.needed = output.size;
            refusal.limit = *largest;
            return std::unexpected(refusal);
        }
        // A UNC or \\?\ directory is taken only with its trailing separator.
        std::string asked = directory;
        if (asked.back() != '\\' && asked.back() != '/' && asked.back() != ':') {
            asked += '\\';
        }
        ULARGE_INTEGER available{};
        ULARGE_INTEGER total{};
        if (::GetDiskFreeSpaceExW(wide(asked).c_str(), &available, &total, nullptr) == 0 ||
            total.QuadPart == 0) {
            continue;  // it cannot say what is free
        }
        auto [room, added] = rooms.try_emplace(directory);
        if (added) {
            room->second.first = i;
            room->second.directory = directory;
            // What this user may use, less any disk quota.
            room->second.free = available.QuadPart;
        }
        room->second.needed += output.size;
        room->second.replaces = room->second.replaces || replaces;
    }
    return refuse_short_room(rooms);
}

}  // namespace tolvane
