// SPDX-License-Identifier: MIT
// For a program that owns its process, as the command line does: what it sets up once for the
// whole process (the standard descriptors, the handlers that clean up after an interrupt, the
// digest library's configuration, malloc's arenas) and which file its standard streams are.
// A library or plug-in that uses libtolvane inside another program leaves the set-up to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#if defined(_WIN32)
#include <system_error>
#endif

#include "tolvane/export.h"

namespace tolvane {

// The path that names standard input for a file read, standard output for one written.
inline constexpr std::string_view STANDARD_STREAM = "-";

enum class StandardDescriptor { input = 0, output = 1, error = 2 };

// Opens each of descriptors 0, 1 and 2 that the caller left closed on the null device and
// remembers that it was closed: a file the program opens would otherwise take the lowest free
// number and be read as standard input or written as standard output. Called once, first
// thing in main (nothing to do on Windows).
TOLVANE_API void guard_standard_descriptors();

// True when the descriptor was closed when the process started: "-" then names nothing.
TOLVANE_API bool was_closed_at_start(StandardDescriptor descriptor);

// Installs the handlers that remove the temporaries of the outputs being written when the
// process is interrupted, and then end it as the interrupt would: on POSIX hosts for SIGINT,
// SIGTERM, SIGHUP and the other signals that end a process. Without them an interrupted call
// leaves its temporaries (hidden names beside its outputs) for the next run to sweep.
TOLVANE_API void install_interrupt_cleanup();

// Removes those temporaries and ends the process with status at once, without running anything
// else: for a run that cannot go on (no memory left) and must leave nothing behind.
[[noreturn]] TOLVANE_API void end_with_pending_removed(int status);

#if defined(_WIN32)
// From here on Ctrl-C, Ctrl-Break and closing the console end the run with a failure status,
// after removing the pending temporaries and after any rename of a finished output has
// completed (the console's default would end it with status 0).
TOLVANE_API void install_console_control_handler();

// The status a run ends with: status, unless a Ctrl-C (Ctrl-Break, close) has reached the
// process and its handler is still on its way, which then ends the run with its own status.
TOLVANE_API int status_unless_interrupted(int status);

// The library takes paths as UTF-8; a Windows program receives them as UTF-16 (wmain). An
// unpaired surrogate becomes U+FFFD.
TOLVANE_API std::wstring wide(const std::string& utf8);
TOLVANE_API std::string narrow(std::wstring_view utf16);

// The error of a write that just failed (GetLastError): one to a pipe whose reader has gone is
// the broken pipe, as on POSIX hosts (the C runtime calls it EINVAL), which a program that
// writes to standard output ends on without a line.
TOLVANE_API std::error_code write_error();
#endif

// The digest library loads no configuration named in the environment (OPENSSL_CONF), whose
// mistakes would make every digest fail; called first thing in main, on the main thread.
TOLVANE_API void md5_without_host_configuration();

// Under an address-space limit (ulimit -v), the threads share one malloc arena (glibc): each
// thread's own would reserve 64 MiB of the limit, and work that fits on one thread would fail
// on several. Called first thing in main; nothing to do without a limit or elsewhere.
TOLVANE_API void share_malloc_arena_under_address_limit();

// Which file a path or a standard stream is: the device and inode on POSIX hosts, the volume
// serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t device = 0;  // 0: not known (Wine gives a redirected standard stream none)
    std::uint64_t file = 0;
    // With a device not known the same file number is taken as the same file: the side of
    // refusing to write over an input.
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.file == b.file && (a.device == b.device || a.device == 0 || b.device == 0);
    }
};

// Empty when the path names nothing.
TOLVANE_API std::optional<FileIdentity> identity_of(const std::string& path);
// The file at a standard descriptor when it keeps what is written there (a regular file, a
// disk): empty for a terminal, a pipe, the null device, or a descriptor closed at the start.
TOLVANE_API std::optional<FileIdentity> stored_file_at(StandardDescriptor descriptor);
// The stream a path names ("-": standard input) when it can be read only once: a pipe, a
// named pipe, a socket. Empty for anything else, and for a path that names nothing.
TOLVANE_API std::optional<FileIdentity> stream_identity(const std::string& path);

}  // namespace tolvane
