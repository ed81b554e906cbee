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
#include "report/image_report.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// The one line info gives for an image it could not read, and its reason, in the system's
// words for this platform.
Failure unreadable_line(const std::string& path, const Unreadable& unreadable);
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

}  // namespace tolvane
