// What the two halves of files and replacement files share on one host.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

// The error of the system call that just failed: errno, or GetLastError() on Windows.
std::error_code last_system_error();

#if defined(_WIN32)
// A UTF-8 path as the wide-character form the Win32 calls take.
std::wstring wide(const std::string& utf8);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's text for a Win32 error code, in UTF-8, without the line end.
std::string system_message(int code);
// From here on Ctrl-C, Ctrl-Break and closing the console end the run with a failure status,
// after any rename of a finished output has completed (the console's default would end it
// with status 0).
void install_interrupt_handler();
#else
// Follows a chain of symbolic links at path to the path of what they lead to (which may not
// exist yet).
std::expected<std::string, std::error_code> resolve_links(std::string path);
// The directory that holds path, as a path that can be opened: "." for a bare name.
std::string directory_of(const std::string& path);
#endif

}  // namespace tolvane
