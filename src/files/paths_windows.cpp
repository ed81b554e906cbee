// SPDX-License-Identifier: MIT
// Path queries on Windows, through the wide-character calls themselves: the C runtime's stat
// that std::filesystem goes through stops at 260 characters, which these calls do not when the
// program is long-path aware.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cctype>

#include "files/native.hpp"
#include "files/paths.hpp"

namespace tolvane {
namespace {

// An invalid result covers every failure, a missing path and one that may not be queried alike, so
// both callers below answer "no" for either.
DWORD attributes_of(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str());
}

// A file index is unique only within its volume, so the serial number has to match as well as both
// halves of the index.
bool same_identity(const BY_HANDLE_FILE_INFORMATION& first,
                   const BY_HANDLE_FILE_INFORMATION& second) {
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// The volume and file index that tell one file from every other, however it is named.
bool identity_of(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking for attributes
    // only, and sharing everything, lets a file that others hold open still be identified.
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
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included: without the first
    // test a missing path would pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    // The structures are compared only after both queries succeed; two missing paths would
    // otherwise match on their zeroed fields.
    return identity_of(a, first) && identity_of(b, second) && same_identity(first, second);
}

// Tells whether an already open handle and a path lead to the same file, by comparing identities
// as same_file does. Any failed query answers false.
bool handle_is_file(void* handle, const std::string& path) {
    // Pipes and consoles are ruled out here, before their identity is asked for.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION open{};
    bool known = ::GetFileInformationByHandle(handle, &open) != 0;
    if (!known) {
        // A handle opened for writing only may not read attributes; another to the same file
        // may.
        HANDLE reading = ::ReOpenFile(handle, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (reading != INVALID_HANDLE_VALUE) {
            known = ::GetFileInformationByHandle(reading, &open) != 0;
            ::CloseHandle(reading);
        }
    }
    BY_HANDLE_FILE_INFORMATION named{};
    return known && identity_of(path, named) && same_identity(open, named);
}

std::string resolved_drive_relative(const std::string& path) {
    // "E:" and "E:sub" pass this test; "E:\sub", "\sub" and "sub" do not and are returned
    // unchanged.
    const bool drive_relative = path.size() >= 2 && path[1] == ':' &&
                                std::isalpha(static_cast<unsigned char>(path[0])) &&
                                (path.size() == 2 || (path[2] != '\\' && path[2] != '/'));
    if (!drive_relative) {
        return path;
    }
    const std::wstring name = wide(path);
    std::wstring full(MAX_PATH, L'\0');
    // When the buffer is too small the call returns the size needed, terminator included; when it
    // fits, the length without it. A 300-character result gives 301 first, then 300 in a buffer of
    // 301, so the second attempt normally succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length =
            ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return path;
        }
        if (length < full.size()) {
            full.resize(length);
            return narrow(full);
        }
        full.resize(length);
    }
    return path;
}

}  // namespace tolvane
