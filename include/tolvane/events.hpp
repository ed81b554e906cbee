// SPDX-License-Identifier: MIT
// What a call reports while it works, as data: the steps the command line shows as lines, and
// progress through long copies. A failure is not an event: the call returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tolvane/export.h"

namespace tolvane {

enum class Command { pack, unpack, info, verify, repack, extract };

struct ImageInfo;

enum class Step {
    start,         // the call began
    writing_head,  // pack writes the 102-byte head
    writing_file,  // path: the input copied (pack) or the piece written (unpack); total: bytes
    digesting,     // path: the image read back or checked; total: bytes
    progress,      // path: as the step before; done of total bytes
    ok,            // path: the image made (pack) or taken apart (unpack)
    checked,       // verify: path, the done-th image of total has its report, in image
};

struct Event {
    Command command = Command::pack;
    Step step = Step::start;
    std::string_view path = {};
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    const ImageInfo* image = nullptr;  // checked: the image's report, valid during the call
};

// Called on the calling thread, in order. An empty sink hears nothing.
using EventSink = std::function<void(const Event&)>;

// What kind of failure a call met, for a caller that acts on it (and never on the line).
// cancelled is the one cause that is not a failure of the job: the caller asked for the stop.
// The numbers are those of the C interface's TOLVANE_E_ codes (tolvane.h), which has 0 for
// no failure.
enum class Cause {
    other = 1,             // none of those below
    not_found = 2,         // an input, or the output's directory, does not exist
    not_an_image = 3,      // the input is not an update image, or its sizes are impossible
    same_file = 4,         // an output is one of the inputs
    no_room = 5,           // the output does not fit: a full disk, a file-size limit
    io = 6,                // the system refused a read, a write, an open; see the error code
    cancelled = 7,         // the cancel flag was raised or a stop requested; nothing was left
    invalid_argument = 8,  // a value the call cannot take: an unknown chip, an input that
                           // is not a regular file, no OS version in the OS image
    permission = 9,        // the system or the rules of a directory refuse the access
    not_a_directory = 10,  // the output directory of unpack is not one
};

// Why a call did not do its job: the one line the command line prints for it, its cause and
// the system's error where there is one (empty otherwise).
struct Failure {
    std::string line = {};
    Cause cause = Cause::other;
    std::error_code error = {};

    bool cancelled() const { return cause == Cause::cancelled; }
};

// The system's text for an error, as a failure's line gives it: "No space left on device".
// UTF-8 on every host (on Windows the system's message, where the C++ library's comes in the
// ANSI code page).
TOLVANE_API std::string error_text(const std::error_code& error);

}  // namespace tolvane
