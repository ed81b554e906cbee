// SPDX-License-Identifier: MIT
#include "cli/event_lines.hpp"

#include <array>
#include <string>

#include "cli/output.hpp"
#include "commands/image_check.hpp"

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

enum class Verdict { ok, mismatch, unchecked, not_an_image, unreadable };
constexpr std::size_t VERDICTS = 5;

Verdict verdict_of(const ImageInfo& image) {
    if (!image.unreadable.empty()) {
        return Verdict::unreadable;
    }
    if (!image.well_formed) {
        return Verdict::not_an_image;
    }
    switch (image.md5) {
        case DigestCheck::ok:
            return Verdict::ok;
        case DigestCheck::mismatch:
            return Verdict::mismatch;
        case DigestCheck::unchecked:
            break;
    }
    return Verdict::unchecked;
}

// A name as checksum tools print it: one with a line end or a backslash in it is escaped and
// the line starts with a backslash, so that no name can forge a line of its own. Windows names
// hold neither line ends nor a backslash that is not a separator: they stay as typed.
std::string escaped_line_start(std::string_view path) {
#if defined(_WIN32)
    return std::string(path);
#endif
    if (path.find_first_of("\\\n\r") == std::string_view::npos) {
        return std::string(path);
    }
    std::string escaped = "\\";
    for (const char c : path) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string checked_line(std::string_view path, const ImageInfo& image) {
    const std::string start = escaped_line_start(path) + ": ";
    if (!image.unreadable.empty()) {
        return start + image.unreadable;
    }
    if (!image.well_formed) {
        std::string problems;
        for (const std::string& problem : image.problems) {
            problems += (problems.empty() ? "" : "; ") + problem;
        }
        return start + "not an update image: " + problems;
    }
    return start + digest_text(image.md5);
}

std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string verify_summary_line(const std::vector<ImageInfo>& reports) {
    std::array<std::size_t, VERDICTS> counts{};
    for (const ImageInfo& image : reports) {
        ++counts[static_cast<std::size_t>(verdict_of(image))];
    }
    const auto of = [&](Verdict verdict) { return counts[static_cast<std::size_t>(verdict)]; };
    return counted(reports.size(), "image", "images") + ": " + std::to_string(of(Verdict::ok)) +
           " ok, " + std::to_string(of(Verdict::mismatch)) + " mismatch, " +
           std::to_string(of(Verdict::unchecked)) + " unchecked, " +
           counted(of(Verdict::not_an_image), "not an update image", "not update images") + ", " +
           std::to_string(of(Verdict::unreadable)) + " unreadable";
}

EventLines::EventLines(bool json)
    : json_(json), sink_([this](const Event& event) { show(event); }) {}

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
            if (const char* verb = doing(event.command)) {
                say(std::string(verb) + " update.img start...");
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
            if (const char* verb = doing(event.command)) {
                say(std::string(verb) + " " + path + " ok.");
            }
            break;
        case Step::checked:
            if (event.image != nullptr) {
                say(json_ ? report_json(*event.image, -1) : checked_line(event.path, *event.image));
            }
            break;
        case Step::progress:
            break;
    }
}

}  // namespace tolvane
