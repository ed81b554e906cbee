// What the two halves of files and replacement files share on one host.
#pragma once

#include <string>
#include <system_error>

namespace tolvane {

// The error of the system call that just failed: errno, or GetLastError() on Windows.
std::error_code last_system_error();

#if defined(_WIN32)
// A UTF-8 path as the wide-character form the Win32 calls take.
std::wstring wide(const std::string& utf8);
#endif

}  // namespace tolvane
