// SPDX-License-Identifier: MIT
// What the two halves of files and replacement files share on one host.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tolvane/process.hpp"

namespace tolvane {

// The error of the system call that just failed: errno, or GetLastError() on Windows.
std::error_code last_system_error();

#if defined(_WIN32)
// wide() gives a UTF-8 path the wide-character form the Win32 calls take; narrow() turns
// UTF-16 back into UTF-8. Both are public (tolvane/process.hpp).
// The system's text for a Win32 error code, in UTF-8, without the line end; the C runtime's
// for a cause it names too.
std::string system_message(int code);
// The error of a Win32 error code.
std::error_code windows_error(unsigned long code);
// Gives the file behind handle (a HANDLE) the disposition to be deleted when its last handle
// closes, or takes it away; false where the file system has no dispositions.
bool set_delete_disposition(void* handle, bool delete_on_close);
// write_error(), the error of a write that just failed, is public (tolvane/process.hpp).
// Whether an open handle is the file at path, however either was named: the same volume and
// file index.
bool handle_is_file(void* handle, const std::string& path);
#else
// Tries make(temporary) with free temporary names for name in directory (a descriptor), until
// it succeeds or fails (setting errno) for another reason than the name being taken (EEXIST).
// Each name is pending before it can exist, so that an interrupt removes it. The name that
// make succeeded with.
std::expected<std::string, std::error_code> make_at_temporary_name(
    int directory, const std::string& name, const std::function<bool(const std::string&)>& make);
#endif

}  // namespace tolvane
