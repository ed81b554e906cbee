// Path queries on Windows, through the wide-character calls themselves: the C runtime's stat
// that std::filesystem goes through stops at 260 characters, which these calls do not when the
// program is long-path aware.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "files/native.hpp"
#include "files/paths.hpp"

namespace tolvane {
namespace {

DWORD attributes_of(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str());
}

// The volume and file index that tell one file from every other, however it is named.
bool identity_of(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = ::GetFileInformationByHandle(handle, &information) != 0;
    ::CloseHandle(handle);
    return known;
}

}  // namespace

bool path_exists(const std::string& path) {
    return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
    const DWORD attributes = attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identity_of(a, first) && identity_of(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace tolvane
