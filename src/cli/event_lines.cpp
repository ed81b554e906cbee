#include "cli/event_lines.hpp"

#include "cli/output.hpp"

namespace tolvane {
namespace {

const char* start_line(Command command) {
    switch (command) {
        case Command::pack:
            return "packing update.img start...";
        case Command::unpack:
            return "unpacking update.img start...";
        case Command::info:
        case Command::verify:
            break;
    }
    return nullptr;
}

std::string ok_line(Command command, std::string_view path) {
    switch (command) {
        case Command::pack:
            return "packing " + std::string(path) + " ok.";
        case Command::unpack:
            return "unpacking " + std::string(path) + " ok.";
        case Command::info:
        case Command::verify:
            break;
    }
    return "";
}

}  // namespace

EventLines::EventLines() : sink_([this](const Event& event) { show(event); }) {}

void EventLines::show(const Event& event) {
    if (event.step == Step::progress) {
        if (progress_) {
            progress_->advanced(event.done);
        }
        return;
    }
    // The progress line of the step before is cleared before the next line appears.
    progress_.reset();
    const std::string path(event.path);
    switch (event.step) {
        case Step::start:
            if (const char* line = start_line(event.command)) {
                say(line);
            }
            break;
        case Step::writing_head:
            say("writing head...");
            break;
        case Step::writing_file:
            say("writing " + path + "...");
            progress_.emplace("writing " + path, event.total);
            break;
        case Step::digesting:
            progress_.emplace("digesting " + path, event.total);
            break;
        case Step::ok:
            if (const std::string line = ok_line(event.command, event.path); !line.empty()) {
                say(line);
            }
            break;
        case Step::progress:
        case Step::checked:
            break;
    }
}

}  // namespace tolvane
