/*
 * Keeps one status line on stderr up to date while a long job reports its byte count. advanced()
 * filters the reports, first by bytes and then by time, and hands the few that remain to draw().
 * The destructor erases the line if one was drawn.
 */
#include "copy/progress.hpp"

#include <cstdio>

#include "format/size_text.hpp"

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace tolvane {
namespace {

// About six updates a second; the clock is looked at once a MiB.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(160);
constexpr std::uint64_t CHECK_EVERY = 1024 * 1024;

}  // namespace

// last_draw_ starts one interval in the past, so the first check may draw at once. It is computed
// from started_, which must therefore be declared before it.
ProgressLine::ProgressLine(std::string label, std::uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total >= PROGRESS_THRESHOLD && isatty(fileno(stderr)) != 0),
      started_(std::chrono::steady_clock::now()),
      last_draw_(started_ - REDRAW_INTERVAL) {}

ProgressLine::~ProgressLine() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void ProgressLine::advanced(std::uint64_t done) {
    if (!enabled_ || done < next_check_) {
        return;
    }
    // After a check at 5 MiB, reports below 6 MiB return without reading the clock.
    next_check_ = done + CHECK_EVERY;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ >= REDRAW_INTERVAL) {
        draw(done, now);
    }
}

void ProgressLine::draw(std::uint64_t done, std::chrono::steady_clock::time_point now) {
    last_draw_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    // Rounds down: 3 of 8 MiB shows 37%.
    const unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(done * 100 / total_);
    std::fprintf(stderr, "\r\033[K%s %3u%% %s of %s, %s/s", label_.c_str(), percent,
                 mebibytes(static_cast<double>(done)).c_str(),
                 mebibytes(static_cast<double>(total_)).c_str(), mebibytes(rate).c_str());
    std::fflush(stderr);
}

}  // namespace tolvane
