// SPDX-License-Identifier: MIT
// What an update image holds and whether it is sound: the report info gives and verify counts,
// and the command line's words for it. Needs no threads: a program that checks images its own
// way (in a browser, say) words its reports as the command line does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvane/compression.hpp"
#include "tolvane/export.h"
#include "tolvane/release_time.hpp"

namespace tolvane {

enum class DigestCheck { ok, mismatch, unchecked };

// The head's fields as decoded, with the values derived from them.
struct ImageHead {
    std::string tag = {};  // the four tag bytes, unprintable ones as \xNN
    std::uint16_t head_size = 0;
    std::uint32_t version = 0;
    ReleaseTime release_time = {};
    std::int32_t chip = 0;
    std::optional<std::string> chip_name = {};  // empty for a code no chip name gives
    std::uint32_t loader_offset = 0;
    std::uint32_t loader_size = 0;
    std::uint32_t os_image_offset = 0;
    std::uint64_t os_image_size = 0;  // low and high halves joined
    bool high_mark = false;
    std::int32_t os_type = 0;
    std::uint16_t os_size_mib = 0;
    std::optional<std::int64_t> trailer_size = {};  // empty when out of range
};

struct ImageInfo {
    std::string file = {};
    // Empty when the file could not be opened, or a stream was refused before its end.
    std::optional<std::uint64_t> file_size = {};
    Compression compression = Compression::none;
    std::optional<std::uint64_t> compressed_size = {};  // the bytes read, for a compressed image
    std::optional<ImageHead> head = {};  // empty when the file is shorter than a head
    // The digest checked against the trailer, as info's md5 field; PackResult::md5 is the
    // trailer itself.
    DigestCheck md5 = DigestCheck::unchecked;
    bool well_formed = true;  // the head meets the layout rules
    std::vector<std::string> problems = {};
    // verify: why the file could not be read ("cannot read: Is a directory"); empty when it was.
    std::string unreadable = {};

    // Well formed, and no digest that disagrees with the trailer.
    bool sound() const { return well_formed && md5 != DigestCheck::mismatch; }
};

// The report as `tolvane info --json` prints it: one JSON object, indented by two spaces.
// Bytes of a name that are not UTF-8 become U+FFFD.
TOLVANE_API std::string info_json(const ImageInfo& info);
// The same object on one line, as `tolvane verify --json` prints each image's.
TOLVANE_API std::string info_json_line(const ImageInfo& info);

// The report as `tolvane info` prints it: aligned "name: value" lines, then the verdict
// ("u.img is well formed and intact").
TOLVANE_API std::vector<std::string> info_lines(const ImageInfo& info);

// The image's line as `tolvane verify` prints it ("u.img: ok"). A name with a line end or a
// backslash in it is escaped, and the line then starts with a backslash, as checksum tools
// print it (not on Windows, whose names hold neither).
TOLVANE_API std::string verify_line(const ImageInfo& info);

// verify's closing line: how many images, and how many of each verdict.
TOLVANE_API std::string verify_summary_line(std::span<const ImageInfo> reports);

}  // namespace tolvane
