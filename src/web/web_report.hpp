// SPDX-License-Identifier: MIT
// The page's report of one image: what info shows and verify counts, in the command line's
// words. The library's ImageInfo is not used here: its header brings the calls' stop tokens,
// which the C++ library of wasm32-wasi (built without threads) does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/update_head.hpp"
#include "tolvane/compression.hpp"

namespace tolvane::web {

enum class Digest { ok, mismatch, unchecked };

struct HeadFields {
    std::string tag;
    UpdateHead head;
    std::optional<std::string> chip_name;
    std::uint64_t os_image_size = 0;
    bool high_mark = false;
    std::int32_t os_type = 0;
    std::uint16_t os_size_mib = 0;
    std::optional<std::int64_t> trailer_size;
};

struct Report {
    std::string file;
    std::optional<std::uint64_t> file_size;
    Compression compression = Compression::none;
    std::optional<std::uint64_t> compressed_size;
    std::optional<HeadFields> head;
    Digest md5 = Digest::unchecked;
    bool well_formed = true;
    std::vector<std::string> problems;
    // Why the file could not be read ("cannot read: ..."); empty when it was.
    std::string unreadable;
    // info's one line for a file it could not read.
    std::string unreadable_line;

    bool sound() const { return well_formed && md5 != Digest::mismatch; }
};

HeadFields head_fields(const UpdateHead& head, std::optional<std::uint64_t> file_size);
std::string tag_text(std::uint32_t tag);

// What the page shows of a report, as one JSON object: "report" as info --json prints it,
// "lines" as info prints them (or its one failure line), "checked" as verify's line for the
// image, and its "verdict".
std::string report_result(const Report& report);

// verify's closing line for these counts.
std::string summary_line(std::uint32_t ok, std::uint32_t mismatch, std::uint32_t unchecked,
                         std::uint32_t not_an_image, std::uint32_t unreadable);

}  // namespace tolvane::web
