// The check of one update image that info and verify share: opening it, reading it once from
// start to end, and what the check found, as a record and as info's JSON object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/events.hpp"
#include "files/decompress.hpp"
#include "files/file.hpp"
#include "files/stream_source.hpp"
#include "format/update_head.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// What one image holds and what is wrong with it.
struct ImageReport {
    std::string file;
    Compression compression = Compression::none;
    std::optional<std::uint64_t> compressed_size;  // the bytes read, for a compressed image
    std::optional<std::uint64_t> file_size;        // of the image itself; empty when not opened
    std::optional<UpdateHead> head;                // empty when the file is shorter than a head
    UpdateReserved reserved;
    std::uint64_t os_image_size = 0;
    std::optional<std::int64_t> trailer_size;
    DigestCheck md5 = DigestCheck::unchecked;
    std::vector<std::string> problems;
    bool well_formed = true;  // the head meets the layout rules

    void malformed(std::string problem) {
        problems.push_back(std::move(problem));
        well_formed = false;
    }
    bool sound() const { return well_formed && md5 != DigestCheck::mismatch; }
};

// Why an image could not be read to the end of the check.
struct Unreadable {
    enum class Kind { missing, refused, read_failed, ended_early, no_digest, cancelled } kind;
    std::error_code error = {};  // refused (empty: not a regular file) and read_failed
    std::uint64_t got = 0;       // ended_early: the bytes there were
    std::uint64_t wanted = 0;    // ended_early: the bytes that were asked for
};

// The one line info gives for an image it could not read ("u.img is not exist.").
std::string unreadable_line(const std::string& path, const Unreadable& unreadable);
// The same without the path, for a line that starts with it ("cannot read: Is a directory").
std::string unreadable_reason(const Unreadable& unreadable);

// Opens an image for the check: a file that exists and is a regular file.
std::expected<File, Unreadable> open_image(const std::string& path);

// Checks an opened image in one pass from its first byte to its last, without seeking. The
// report names the file as path. With events, the digest reports its progress there and stops
// when they say the call is cancelled.
std::expected<ImageReport, Unreadable> check_image(File& file, const std::string& path,
                                                   CommandEvents* events);

// Checks an image read as a stream, in the same one pass, not knowing its size before the end.
std::expected<ImageReport, Unreadable> check_stream(StreamReader& reader, const std::string& path,
                                                    CommandEvents* events);

// Opens the image at path ("-": standard input) and checks it: in place when it is a regular
// file that is not compressed, as a stream otherwise.
std::expected<ImageReport, Unreadable> check_image_at(const std::string& path,
                                                      CommandEvents* events);

// The report of an image that could not be read: not well formed, its one problem the line
// info gives.
ImageReport unreadable_report(const std::string& path, const Unreadable& unreadable);

const char* digest_text(DigestCheck check);
// The problems as one phrase, joined by "; ".
std::string problems_text(const ImageReport& report);
// The tag as text, bytes outside printable ASCII as \xNN.
std::string tag_text(std::uint32_t tag);

// The report as the library gives it.
ImageInfo image_info(const ImageReport& report);

// info's JSON object for the report, verify's too: indented by indent spaces, or on one line
// when indent is negative. Bytes of a path that are not UTF-8 become U+FFFD.
std::string report_json(const ImageReport& report, int indent);
std::string report_json(const ImageInfo& info, int indent);

}  // namespace tolvane
