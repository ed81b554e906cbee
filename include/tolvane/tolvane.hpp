// SPDX-License-Identifier: MIT
// libtolvane: make (pack), take apart (unpack) and inspect (info) update images from a program.
// The calls print nothing and read no environment variable; they report their steps through an
// EventSink and return a result or the Failure with the line the command line would print.
// A call stops when *cancel becomes true or a stop is requested on its stop token, and then
// leaves no partial or temporary file behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/compression.hpp"
#include "tolvane/events.hpp"
#include "tolvane/export.h"
#include "tolvane/release_time.hpp"
#include "tolvane/report.hpp"

namespace tolvane {

struct PackOptions {
    std::string chip = {};  // the chip name, as the command line's --chip gives it
    std::string loader = {};
    std::string os_image = {};
    std::string output = {};
    bool non_android_os = false;
    // output "-" writes the image to standard output; force: even when that is a terminal.
    bool force = false;
    // The packing time the head records; empty: the local clock when the head is built.
    std::optional<ReleaseTime> release_time = {};
    // The image and its directory are flushed to the device before the call returns.
    bool sync = false;
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

struct PackResult {
    std::string output = {};
    std::uint64_t image_size = 0;  // head, loader, OS image and trailer
    std::string md5 = {};          // the trailer: 32 lowercase hexadecimal characters
};

struct UnpackOptions {
    std::string update_image = {};
    std::string output = {};  // an existing directory
    // The pieces and their directory are flushed to the device before the call returns.
    bool sync = false;
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

// The three files written.
struct UnpackResult {
    std::string loader = {};    // boot.bin
    std::string os_image = {};  // firmware.img
    std::string trailer = {};   // md5.bin
};

// The image again with the given head fields changed and everything else kept: what unpack and
// then pack with the image's own pack options (info --pack_args) and these changes write.
struct RepackOptions {
    std::string update_image = {};         // "-": standard input; a compressed image is decoded
    std::string output = {};               // may be update_image itself; "-": standard output
    std::optional<std::string> chip = {};  // empty: the image's own
    std::optional<ReleaseTime> release_time = {};  // empty: the image's own
    std::optional<bool> non_android_os = {};       // empty: the image's own
    bool force = false;  // output "-" even when standard output is a terminal
    bool sync = false;
    // An image whose MD5 digest does not match its trailer is refused unless this is set:
    // then it is resealed as it is, damage included.
    bool accept_mismatch = false;
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

enum class ImagePiece { loader, os_image, trailer };

// The words that choose a piece (extract's --piece, TOLVANE_OPT_PIECE, the Python module's
// extract), in the order of ImagePiece.
inline constexpr std::string_view PIECE_WORDS[] = {"loader", "os_image", "trailer"};

// The piece a word chooses; empty for a word that chooses none.
constexpr std::optional<ImagePiece> piece_named(std::string_view word) {
    for (std::size_t i = 0; i < std::size(PIECE_WORDS); ++i) {
        if (PIECE_WORDS[i] == word) {
            return static_cast<ImagePiece>(i);
        }
    }
    return std::nullopt;
}

// One piece of an image, checked as unpack checks the image before any byte is written.
struct ExtractOptions {
    std::string update_image = {};  // "-": standard input; a compressed image is decoded
    ImagePiece piece = ImagePiece::os_image;
    std::string output = {};  // "-": standard output
    bool force = false;       // output "-" even when standard output is a terminal
    bool sync = false;
    // An image read whole (the trailer from a stream) whose MD5 digest does not match its
    // trailer is refused unless this is set.
    bool accept_mismatch = false;
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

struct ExtractResult {
    std::string output = {};
    std::uint64_t size = 0;  // the bytes of the piece
};

struct InfoOptions {
    std::string update_image = {};
    // An image that cannot be read is a report, as verify gives it (not well formed, its one
    // problem the failure's line, ImageInfo::unreadable the reason), not a failure: the only
    // failure is then a cancelled call. info --json prints such a report.
    bool report_unreadable = false;
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

struct VerifyOptions {
    std::vector<std::string> images = {};  // in the order they are reported
    unsigned jobs = 1;                     // images checked at the same time; 0: one a processor
    const std::atomic<bool>* cancel = nullptr;
    std::stop_token stop = {};
};

TOLVANE_API std::expected<PackResult, Failure> pack(const PackOptions& options,
                                                    const EventSink& events = {});
TOLVANE_API std::expected<UnpackResult, Failure> unpack(const UnpackOptions& options,
                                                        const EventSink& events = {});
// The three files unpack writes into the directory output, named as its result and its lines
// name them: "out/boot.bin", "out/firmware.img", "out/md5.bin" (on Windows a drive-relative
// "E:" resolved against that drive's current directory first).
TOLVANE_API UnpackResult unpack_paths(const std::string& output);
// The result names the image written, its size and its trailer.
TOLVANE_API std::expected<PackResult, Failure> repack(const RepackOptions& options,
                                                      const EventSink& events = {});
TOLVANE_API std::expected<ExtractResult, Failure> extract(const ExtractOptions& options,
                                                          const EventSink& events = {});
// A file that is not a sound update image is a result (see ImageInfo::sound), not a failure;
// a failure is a file that cannot be found or read.
TOLVANE_API std::expected<ImageInfo, Failure> info(const InfoOptions& options,
                                                   const EventSink& events = {});

// The pack options that rebuild the image at update_image ("-": standard input; a compressed
// image is decoded) from its unpacked pieces, word by word, as `tolvane info --pack_args`
// prints them: {"--chip", "QV86", "--release_time", "2024-01-02T03:04:05", ...}. A failure is
// an image that cannot be read, or one that pack would not write ("no pack options rebuild
// PATH: ..."). A wait for a pipe ends only when the pipe does.
TOLVANE_API std::expected<std::vector<std::string>, Failure> pack_args(
    const std::string& update_image);

// Checks every image, options.jobs at a time, and gives one report per image in the order
// given, each announced by a `checked` event as soon as it and all before it are done. An
// image that cannot be read is a report that is not well formed, its one problem the line
// info gives for it and ImageInfo::unreadable the reason. The only failure is a cancelled call.
TOLVANE_API std::expected<std::vector<ImageInfo>, Failure> verify(const VerifyOptions& options,
                                                                  const EventSink& events = {});

// The head and layout of an image held elsewhere (in memory, arriving over a network): the
// first bytes of the image, at least the 102 of the head, and the size of the whole image.
// The report has an empty file name and an unchecked digest; its problems are the layout
// rules the head breaks for an image of that size, worded as info words them.
TOLVANE_API ImageInfo inspect_head(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// The library's version as text, as tolvane --version shows it.
TOLVANE_API const char* version();

}  // namespace tolvane
