// SPDX-License-Identifier: MIT
#include "cli/progress.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/console.hpp"

namespace tolvane {
namespace {

// About six updates a second; the clock is looked at once a MiB.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(160);
constexpr std::uint64_t CHECK_EVERY = 1024 * 1024;

// The columns a UTF-8 line takes: one per character, not per byte.
std::size_t columns(const std::string& line) {
    return static_cast<std::size_t>(std::ranges::count_if(
        line, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The characters of line that fit in count columns.
std::string first_columns(const std::string& line, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && seen++ == count) {
            return line.substr(0, i);
        }
    }
    return line;
}

}  // namespace

std::string mebibytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

ProgressLine::ProgressLine(std::string label, std::uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total >= PROGRESS_THRESHOLD && is_terminal(stderr)),
      escapes_(enabled_ && terminal_takes_escapes(stderr)),
      started_(std::chrono::steady_clock::now()),
      last_draw_(started_ - REDRAW_INTERVAL) {}

ProgressLine::~ProgressLine() {
    if (drawn_) {
        // The last thing the line does; a standard error that cannot take it has nothing more
        // to be told.
        static_cast<void>(write_to_stream(
            stderr, escapes_ ? "\r\033[K" : "\r" + std::string(width_, ' ') + "\r"));
    }
}

void ProgressLine::advanced(std::uint64_t done) {
    if (!enabled_ || done < next_check_) {
        return;
    }
    next_check_ = done + CHECK_EVERY;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ >= REDRAW_INTERVAL) {
        draw(done, now);
    }
}

void ProgressLine::keep_drawing_if(bool written) {
    // A line that standard error does not take is not drawn again, nor cleared.
    if (!written) {
        enabled_ = false;
        drawn_ = false;
    }
}

void ProgressLine::draw(std::uint64_t done, std::chrono::steady_clock::time_point now) {
    last_draw_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(done * 100 / total_);
    char figures[128];
    std::snprintf(figures, sizeof figures, " %3u%% %s of %s, %s/s", percent,
                  mebibytes(static_cast<double>(done)).c_str(),
                  mebibytes(static_cast<double>(total_)).c_str(), mebibytes(rate).c_str());
    const std::string line = label_ + figures;
    if (escapes_) {
        keep_drawing_if(write_to_stream(stderr, "\r\033[K" + line).has_value());
        return;
    }
    // Without escapes, spaces cover what a longer line before left behind; the line stays
    // short of the last column, where the console would move to the next line.
    const std::size_t limit = terminal_columns(stderr);
    std::string shown = limit > 1 ? first_columns(line, limit - 1) : line;
    const std::size_t width = columns(shown);
    keep_drawing_if(
        write_to_stream(stderr,
                        "\r" + shown + std::string(width_ > width ? width_ - width : 0, ' '))
            .has_value());
    width_ = std::max(width_, width);
}

}  // namespace tolvane
