// SPDX-License-Identifier: MIT
// The command line's view of a command's events: each step becomes today's line on standard
// output, and a long copy or digest draws the progress line on a terminal's standard error.
// Every line a command shows while it works is worded here and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/progress.hpp"
#include "tolvane/events.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

class EventLines {
  public:
    // json: verify shows each image's report as one JSON object on one line.
    explicit EventLines(bool json = false);
    EventLines(const EventLines&) = delete;
    EventLines& operator=(const EventLines&) = delete;

    // For the command's run; valid while this lives.
    const EventSink& sink() const { return sink_; }

  private:
    void show(const Event& event);

    bool json_;
    EventSink sink_;
    std::optional<ProgressLine> progress_;
};

}  // namespace tolvane
