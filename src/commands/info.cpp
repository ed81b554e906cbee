// SPDX-License-Identifier: MIT
// info: reports what an update image holds and whether it is well formed and intact. It
// writes no file.
#include "commands/info.hpp"

namespace tolvane {

std::expected<ImageInfo, Unreadable> inspect_update_image(const InfoOptions& options,
                                                          const EventSink& sink) {
    CommandEvents events(Command::info, sink, options);
    auto report = check_image_at(options.update_image, &events);
    if (report) {
        events.ok(options.update_image);
    }
    return report;
}

}  // namespace tolvane
