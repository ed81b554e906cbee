// What the two halves of files and replacement files share on one host.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace tolvane {

// The error of the system call that just failed: errno, or GetLastError() on Windows.
std::error_code last_system_error();

#if defined(_WIN32)
// A UTF-8 path as the wide-character form the Win32 calls take.
std::wstring wide(const std::string& utf8);
#else
// Follows a chain of symbolic links at path to the path of what they lead to (which may not
// exist yet).
std::expected<std::string, std::error_code> resolve_links(std::string path);
// The directory that holds path, as a path that can be opened: "." for a bare name.
std::string directory_of(const std::string& path);
#endif

}  // namespace tolvane
