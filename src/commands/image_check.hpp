// SPDX-License-Identifier: MIT
// The check of one update image that info, verify and the library share: reading it once from
// its first byte, judging at once what needs no size (a short head, the tag) and the layout as
// soon as the size is known (before reading, for a file read in place; at the end, for a
// stream), and the digest against the trailer. The result is the public report.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "commands/events.hpp"
#include "commands/failure.hpp"
#include "copy/image_source.hpp"
#include "format/update_head.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// Why an image could not be read to the end of the check.
struct Unreadable {
    enum class Kind { missing, refused, read_failed, ended_early, no_digest, cancelled } kind;
    std::error_code error = {};  // refused (empty: not a regular file) and read_failed
    std::uint64_t got = 0;       // ended_early: the bytes there were
    std::uint64_t wanted = 0;    // ended_early: the bytes that were asked for
};

// The one line info gives for an image it could not read ("u.img is not exist."), with its
// cause.
Failure unreadable_line(const std::string& path, const Unreadable& unreadable);
// The same without the path, for a line that starts with it ("cannot read: Is a directory").
std::string unreadable_reason(const Unreadable& unreadable);

// Opens the image at path ("-": standard input) as a source; a missing path and a directory
// are refused as info words it. A wait for a pipe ends when *cancel is set.
std::expected<std::unique_ptr<ImageSource>, Unreadable> open_image(
    const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Checks an opened image. The report names the file as path. With events, the digest reports
// its progress there and stops when they say the call is cancelled.
std::expected<ImageInfo, Unreadable> check_image(ImageSource& source, const std::string& path,
                                                 CommandEvents* events);

// open_image and check_image.
std::expected<ImageInfo, Unreadable> check_image_at(const std::string& path, CommandEvents* events);

// The report of an image that could not be read: not well formed, its one problem the line
// info gives, and the reason verify gives.
ImageInfo unreadable_report(const std::string& path, const Unreadable& unreadable);

// The head's fields as the report gives them; the trailer length only when the size is known.
ImageHead head_fields(const UpdateHead& head, std::optional<std::uint64_t> file_size);

const char* digest_text(DigestCheck check);
// The problems as one phrase, joined by "; ".
std::string problems_text(const ImageInfo& info);
// The tag as text, bytes outside printable ASCII as \xNN.
std::string tag_text(std::uint32_t tag);

// info's JSON object for the report, verify's too: indented by indent spaces, or on one line
// when indent is negative. Bytes of a path that are not UTF-8 become U+FFFD.
std::string report_json(const ImageInfo& info, int indent);

}  // namespace tolvane
