// What a call reports while it works, as data: the steps the command line shows as lines, and
// progress through long copies. A failure is not an event: the call returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {

enum class Command { pack, unpack, info, verify };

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

enum class Status {
    ok = 0,
    failed,     // the call could not do its job; the line says why
    cancelled,  // the cancel flag was raised; nothing was left behind
};

// Why a call did not do its job: the one line the command line prints for it.
struct Failure {
    std::string line = {};
    Status status = Status::failed;
};

}  // namespace tolvane
