// SPDX-License-Identifier: MIT
// A self-updating progress line on standard error for long pieces of work, shown only when
// standard error is a terminal, so scripts and logs see exactly the progress lines on
// standard output and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr std::uint64_t PROGRESS_THRESHOLD = 64ull * 1024 * 1024;

// Always in MiB with one decimal, for amounts and rates that change while they are shown:
// "1536.0 MiB".
std::string mebibytes(double bytes);

class ProgressLine final {
  public:
    // Shows nothing unless standard error is a terminal and total is PROGRESS_THRESHOLD or more.
    ProgressLine(std::string label, std::uint64_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // done of total bytes so far; the line is redrawn at intervals, not on every call.
    void advanced(std::uint64_t done);

  private:
    void draw(std::uint64_t done, std::chrono::steady_clock::time_point now);
    void keep_drawing_if(bool written);
    std::string label_;
    std::uint64_t total_;
    bool enabled_;
    bool escapes_;           // the terminal erases with "\r\033[K"
    std::size_t width_ = 0;  // the longest line drawn, for terminals without escapes
    bool drawn_ = false;
    std::uint64_t next_check_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace tolvane
