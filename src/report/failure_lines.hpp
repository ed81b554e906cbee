// SPDX-License-Identifier: MIT
// The command line's lines for a job it refuses or cannot finish, as pure functions of what
// was found: the same words wherever an image is read, by the engine or by the page. What the
// system says of an error comes through a Describe, since only the file layer knows how each
// platform words it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "format/chip_code.hpp"
#include "format/pack_args.hpp"
#include "format/update_head.hpp"
#include "tolvane/events.hpp"

namespace tolvane {

// The system's words for an error.
using Describe = std::string (*)(const std::error_code& error);
// error.message(): how the C++ library words it.
std::string message_of(const std::error_code& error);

// The system's error that a cause found by looking (not by a failed system call) stands for.
std::error_code implied_error(Cause cause);

// The cause a system error stands for: a missing file, a full disk, a refused access, or io.
Cause cause_of(const std::error_code& error);

// "cannot read PATH: reason" (or "cancelled", for a wait ended by the call's cancel request).
Failure cannot_read_line(const std::string& path, const std::error_code& error, Describe describe);
// "cannot STEP PATH: reason", for step "write" or "create".
Failure cannot_line(const char* step, const std::string& path, const std::error_code& error,
                    Describe describe);

// "cannot compute the MD5 digest of PATH".
Failure digest_failure_line(const std::string& path);

// "invalid chip ['NAME']": a chip name that gives no chip code.
std::string invalid_chip_line(const std::string& chip);

// "get version failed" and, on a second line, the marker the chip looks for in the OS image
// and where, with what the OS image (named by os_image, e.g. "os.img") holds instead.
Failure no_version_line(const std::string& chip_name, ChipCode chip,
                        std::span<const std::uint8_t> os_image_start, const std::string& os_image);

// "PATH is not exist": an input of pack that is not there.
Failure missing_input_line(const std::string& path);

// A loader whose size the head's 32-bit fields cannot hold.
Failure loader_too_large_line(const std::string& loader, std::uint64_t size);

// The line for a source that delivered fewer bytes than were asked for.
Failure short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted);

// The line for a stream that ended inside a piece of the image: at position, before end.
Failure ended_early_line(const std::string& source, std::string_view piece, std::uint64_t position,
                         std::uint64_t end);

// "no pack options rebuild PATH: " and why, the line of an image that pack would not write.
std::string no_rebuild_line(const std::string& path, const std::string& why);

// info --pack_args: the words of the pack options that rebuild the image at path from its
// pieces, or the line that says which field pack would have written otherwise.
std::expected<std::vector<std::string>, Failure> pack_args_words(const std::string& path,
                                                                 const RebuiltImage& image);

// Whether hex (32 lowercase hex digits) is the digest stored holds; a trailer that holds no
// digest matches anything.
bool digest_matches(const std::string& hex, std::span<const std::uint8_t> stored);

// The line for an image whose digest does not match its trailer.
Failure mismatch_line(const std::string& path, const std::string& remedy);

// What repack says an image that does not match its trailer can be given instead.
inline constexpr const char* RESEAL_REMEDY = "--accept_mismatch reseals it as it is";

// Whether a refusal of the pack options needs the image's end: a stream meets those checks
// when it ends.
bool needs_the_end(const PackArgsRefusal& refusal);

// The line for a head that does not head an image of file_size bytes, if it does not.
std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path);

// What unpack and extract judge of an image's first bytes (its head, or all there are when
// fewer) before any byte is written: the tag at once, then a whole head, an OS image that ends
// within 2^64 bytes and, when the size is known, the whole layout. Empty: the head heads it.
std::optional<Failure> pieces_refusal(std::span<const std::uint8_t> first,
                                      std::optional<std::uint64_t> size, const std::string& path);

}  // namespace tolvane
