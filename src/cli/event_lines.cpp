// SPDX-License-Identifier: MIT
#include "cli/event_lines.hpp"

#include <string>

#include "cli/output.hpp"
#include "tolvane/report.hpp"

namespace tolvane {
namespace {

// What the start and ok lines of a command say it is doing; info and verify print neither.
const char* doing(Command command) {
    switch (command) {
        case Command::pack:
            return "packing";
        case Command::unpack:
            return "unpacking";
        case Command::repack:
            return "repacking";
        case Command::extract:
            return "extracting";
        case Command::info:
        case Command::verify:
            break;
    }
    return nullptr;
}

}  // namespace

// The sink's lambda captures this, so the object has to stay at one address while a command uses
// the sink. The deleted copy operations in the class see to that, since they suppress the implicit
// moves too.
EventLines::EventLines(bool json)
    : json_(json), sink_([this](const Event& event) { show(event); }) {}

void EventLines::show(const Event& event) {
    // Progress events return before the reset below, which would otherwise destroy the very line
    // they advance. One that comes while no line exists is dropped.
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
            // A null verb, as for info and verify, skips the line.
            if (const char* verb = doing(event.command)) {
                say(std::string(verb) + " update.img start...");
            }
            break;
        case Step::writing_head:
            say("writing head...");
            break;
        case Step::writing_file:
            say("writing " + path + "...");
            // Built only after say() has ended its own line, so that the redrawn line starts below
            // it.
            progress_.emplace("writing " + path, event.total);
            break;
        case Step::digesting:
            progress_.emplace("digesting " + path, event.total);
            break;
        case Step::ok:
            // A finished progress line is already gone here, cleared by the reset above, so this
            // text does not land on top of it.
            if (const char* verb = doing(event.command)) {
                say(std::string(verb) + " " + path + " ok.");
            }
            break;
        case Step::checked:
            if (event.image != nullptr) {
                say(json_ ? info_json_line(*event.image) : verify_line(*event.image));
            }
            break;
        case Step::progress:
            break;
    }
}

}  // namespace tolvane
