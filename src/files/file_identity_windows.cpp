// SPDX-License-Identifier: MIT
#include <windows.h>

#include "files/file_identity.hpp"
#include "files/native.hpp"

namespace tolvane {
namespace {

std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
    // The file id query answers for a redirected standard stream too, where Wine refuses the
    // older call below.
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0;
        for (int i = 7; i >= 0; --i) {
            low = (low << 8) | id.FileId.Identifier[i];
        }
        return FileIdentity{id.VolumeSerialNumber, low};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        return std::nullopt;
    }
    return FileIdentity{
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> identity_of(const File& file) {
    return identity_of_handle(static_cast<HANDLE>(file.native()));
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    // Opened for no access at all: the file's identity needs no right to read it, and a
    // directory opens only with backup semantics.
    HANDLE handle =
        ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    auto identity = identity_of_handle(handle);
    ::CloseHandle(handle);
    return identity;
}

namespace {

HANDLE standard_handle(StandardDescriptor descriptor) {
    switch (descriptor) {
        case StandardDescriptor::input:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardDescriptor::output:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardDescriptor::error:
            break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

}  // namespace

std::optional<FileIdentity> stored_file_at(StandardDescriptor descriptor) {
    HANDLE handle = standard_handle(descriptor);
    // A console, a pipe and NUL are no disk file.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        ::GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    return identity_of_handle(handle);
}

std::optional<FileIdentity> stream_identity(const std::string& path) {
    // Standard input alone: Windows names no pipe by a path that a second open would share.
    if (path != "-") {
        return std::nullopt;
    }
    HANDLE handle = standard_handle(StandardDescriptor::input);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        ::GetFileType(handle) != FILE_TYPE_PIPE) {
        return std::nullopt;
    }
    return identity_of_handle(handle);
}

}  // namespace tolvane
