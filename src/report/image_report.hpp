// SPDX-License-Identifier: MIT
// The check of one update image as pure rules, and its report. ImageCheck is fed the image's
// bytes in order from the first: it judges at once what needs no size (a short head, the tag),
// the layout as soon as the size is known (at the start for a file read in place, at the end
// for a stream), and the digest against the trailer. It reads nothing and digests nothing
// itself, so that the engine (over its files and threads) and the page (over the browser's
// files, a step at a time) check alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "format/image_layout.hpp"
#include "format/update_head.hpp"
#include "report/failure_lines.hpp"
#include "tolvane/events.hpp"
#include "tolvane/report.hpp"

namespace tolvane {

// Why an image could not be read to the end of the check.
struct Unreadable {
    enum class Kind { missing, refused, read_failed, ended_early, no_digest, cancelled } kind;
    std::error_code error = {};  // refused (empty: not a regular file) and read_failed
    std::uint64_t got = 0;       // ended_early: the bytes there were
    std::uint64_t wanted = 0;    // ended_early: the bytes that were asked for
};

// A read that failed, as the check's Unreadable: a cancelled wait is a cancel.
Unreadable read_failure(const std::error_code& error);

// The one line info gives for an image it could not read ("u.img is not exist."), with its
// cause.
Failure unreadable_line(const std::string& path, const Unreadable& unreadable, Describe describe);
// The same without the path, for a line that starts with it ("cannot read: Is a directory").
std::string unreadable_reason(const Unreadable& unreadable, Describe describe);
// The report of an image that could not be read: not well formed, its one problem the line
// info gives, and the reason verify gives.
ImageInfo unreadable_report(const std::string& path, const Unreadable& unreadable,
                            Describe describe);

class ImageCheck {
  public:
    // known_size: the image's size, for a file read in place; empty for a stream.
    ImageCheck(std::string file, Compression compression, std::optional<std::uint64_t> known_size);

    // Judges the first bytes: the head, or all there are when fewer. false: the report is
    // complete, and nothing more is to be read.
    bool start(std::span<const std::uint8_t> first);

    // Where reading ends (no end, for a stream), and the bytes the digest covers.
    std::uint64_t read_end() const { return read_end_; }
    std::uint64_t digest_end() const { return digest_end_; }
    // The bytes taken so far.
    std::uint64_t position() const { return position_; }

    // Takes the next bytes read; gives back those of them that the digest covers.
    std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes);

    // Reading ended at position(). true: the digest is to be compared; false: the report is
    // complete without it; an image that ended before its trailer could not be read.
    std::expected<bool, Unreadable> ended();

    // The digest of the bytes take() gave back, as 32 lowercase hexadecimal characters.
    void compare_digest(const std::string& hex);

    ImageInfo& report() { return report_; }

  private:
    std::optional<ImageRegion> judge_layout(std::uint64_t file_size);

    ImageInfo report_;
    std::optional<std::uint64_t> known_size_;
    std::optional<UpdateHead> head_;
    std::vector<std::uint8_t> stored_;  // the first bytes of the trailer
    std::uint64_t digest_end_ = 0;
    std::uint64_t read_end_ = 0;
    std::uint64_t position_ = 0;
};

// The head's fields as the report gives them; the trailer length only when the size is known.
ImageHead head_fields(const UpdateHead& head, std::optional<std::uint64_t> file_size);

const char* digest_text(DigestCheck check);
// The problems as one phrase, joined by "; ".
std::string problems_text(const ImageInfo& info);
// The tag as text, bytes outside printable ASCII as \xNN.
std::string tag_text(std::uint32_t tag);

// What verify counts an image as.
enum class Verdict { ok, mismatch, unchecked, not_an_image, unreadable };
Verdict verdict_of(const ImageInfo& image);

// How many images verify counted as each verdict, in the order of Verdict.
using VerdictCounts = std::array<std::size_t, 5>;
VerdictCounts verdict_counts(std::span<const ImageInfo> reports);
// verify's closing line for those counts.
std::string verify_summary_line(const VerdictCounts& counts);

// info's lines and verify's line for an image: what the public info_lines and verify_line give.
std::vector<std::string> report_lines(const ImageInfo& info);
std::string report_verify_line(const ImageInfo& info);

// info's JSON object for the report, verify's too: indented by indent spaces, or on one line
// when indent is negative. Bytes of a path that are not UTF-8 become U+FFFD.
std::string report_json(const ImageInfo& info, int indent);

}  // namespace tolvane
