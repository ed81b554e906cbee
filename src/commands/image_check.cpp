// SPDX-License-Identifier: MIT
#include "commands/image_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "commands/failure.hpp"
#include "copy/md5.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/chip_code.hpp"
#include "format/image_layout.hpp"
#include "format/release_time.hpp"

namespace tolvane {
namespace {

bool is_lower_hex(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(
        bytes, [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

void malformed(ImageInfo& info, std::string problem) {
    info.problems.push_back(std::move(problem));
    info.well_formed = false;
}

std::string problem_text(LayoutFault fault, const ImageInfo& info) {
    switch (fault) {
        case LayoutFault::wrong_tag:
            return "the tag is not QVFW";
        case LayoutFault::wrong_trailer_length:
            break;
        case LayoutFault::loader_past_end:
            return "the loader runs past the end of the file";
    }
    const auto& trailer_size = info.head->trailer_size;
    const std::string length = trailer_size ? std::to_string(*trailer_size) : "out of range";
    return "the trailer length is " + length + ", not 32, 160 or 288";
}

std::unexpected<Unreadable> read_failure(const std::error_code& error) {
    if (error == std::errc::operation_canceled) {
        return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
    }
    return std::unexpected(Unreadable{Unreadable::Kind::read_failed, error});
}

std::unexpected<Unreadable> ended_early(std::uint64_t got, std::uint64_t wanted) {
    return std::unexpected(Unreadable{Unreadable::Kind::ended_early, {}, got, wanted});
}

// What needs no size: a head that is all there, with the update tag. Fills the head's fields
// and returns it when the check goes on.
std::optional<UpdateHead> judge_head(std::span<const std::uint8_t> bytes,
                                     std::optional<std::uint64_t> file_size, ImageInfo& info) {
    if (bytes.size() < HEAD_SIZE) {
        malformed(info, "the file is shorter than the 102-byte head");
        return std::nullopt;
    }
    const UpdateHead head = decode_head(bytes.first<HEAD_SIZE>());
    info.head = head_fields(head, file_size);
    if (head.tag != UPDATE_TAG) {
        // Not an update image: what its other fields say of the layout means nothing.
        malformed(info, problem_text(LayoutFault::wrong_tag, info));
        return std::nullopt;
    }
    return head;
}

// The rules that need the size, for an image of file_size bytes; the trailer, when it has a
// valid length.
std::optional<ImageRegion> judge_layout(const UpdateHead& head, std::uint64_t file_size,
                                        ImageInfo& info) {
    info.file_size = file_size;
    info.head = head_fields(head, file_size);
    const auto layout = image_layout(head, file_size);
    if (!layout) {
        for (const LayoutFault fault : layout.error()) {
            malformed(info, problem_text(fault, info));
        }
    }
    return trailer_region(head, file_size);
}

void compare_digest(const std::string& hex, std::span<const std::uint8_t> stored, ImageInfo& info) {
    if (stored.size() != TRAILER_SIZE || !is_lower_hex(stored)) {
        return;  // the trailer holds no digest to check
    }
    const bool matches = std::ranges::equal(
        hex, stored, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    info.md5 = matches ? DigestCheck::ok : DigestCheck::mismatch;
    if (!matches) {
        info.problems.push_back("the MD5 digest does not match the trailer");
    }
}

// An image that could not be read, in both of info's wordings: the line that names the path,
// and the reason for a line that starts with it.
struct UnreadableTexts {
    Failure failure;
    std::string reason;
};

UnreadableTexts unreadable_texts(const std::string& path, const Unreadable& unreadable) {
    switch (unreadable.kind) {
        case Unreadable::Kind::missing:
            return {{path + " is not exist.", Cause::not_found, implied_error(Cause::not_found)},
                    "cannot read: " +
                        error_text(std::make_error_code(std::errc::no_such_file_or_directory))};
        case Unreadable::Kind::refused:
            if (!unreadable.error) {
                return {{path + " is not a regular file", Cause::invalid_argument},
                        "cannot read: not a regular file"};
            }
            [[fallthrough]];
        case Unreadable::Kind::read_failed:
            return {cannot_read(path, unreadable.error),
                    "cannot read: " + error_text(unreadable.error)};
        case Unreadable::Kind::ended_early:
            return {short_source_line(path, unreadable.got, unreadable.wanted),
                    "cannot read: ended early: got " + std::to_string(unreadable.got) + " of " +
                        std::to_string(unreadable.wanted) + " bytes"};
        case Unreadable::Kind::cancelled:
            return {stream_failure_line(StreamError{StreamError::Side::cancelled, {}}, path, path),
                    "cancelled"};
        case Unreadable::Kind::no_digest:
            break;
    }
    return {stream_failure_line(StreamError{StreamError::Side::digest, {}}, path, path),
            "cannot compute the MD5 digest"};
}

}  // namespace

Failure unreadable_line(const std::string& path, const Unreadable& unreadable) {
    return unreadable_texts(path, unreadable).failure;
}

std::string unreadable_reason(const Unreadable& unreadable) {
    return unreadable_texts({}, unreadable).reason;
}

std::expected<std::unique_ptr<ImageSource>, Unreadable> open_image(
    const std::string& path, const std::atomic<bool>* cancel) {
    if (path != STANDARD_STREAM) {
        if (!path_exists(path)) {
            return std::unexpected(Unreadable{Unreadable::Kind::missing});
        }
        if (is_directory(path)) {
            return std::unexpected(Unreadable{Unreadable::Kind::refused});
        }
    }
    auto source = ImageSource::open(path, cancel);
    if (!source) {
        if (source.error() == std::errc::operation_canceled) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        return std::unexpected(Unreadable{Unreadable::Kind::refused, source.error()});
    }
    return std::move(*source);
}

std::expected<ImageInfo, Unreadable> check_image(ImageSource& source, const std::string& path,
                                                 CommandEvents* events) {
    ImageInfo info;
    info.file = path;
    info.compression = source.compression();
    const std::optional<std::uint64_t> known_size = source.size();
    info.file_size = known_size;
    const auto note_compressed_size = [&] {
        if (source.compression() != Compression::none) {
            info.compressed_size = source.bytes_read();
        }
    };
    auto head_bytes = source.peek(HEAD_SIZE);
    if (!head_bytes) {
        return read_failure(head_bytes.error());
    }
    if (head_bytes->size() < HEAD_SIZE) {
        // Fewer bytes than a head come only at the end: the size is known now.
        info.file_size = known_size.value_or(head_bytes->size());
        note_compressed_size();
    }
    const auto head = judge_head(*head_bytes, known_size, info);
    if (!head) {
        return info;
    }
    // Where the trailer starts: from the layout when the size is known, else as the head
    // tells. A trailer beyond 2^64 bytes cannot be reached: nothing is digested then.
    std::uint64_t digest_end = 0;
    if (known_size) {
        const auto trailer = judge_layout(*head, *known_size, info);
        if (!trailer) {
            return info;  // without a trailer there is no digest to check
        }
        digest_end = trailer->offset;
    } else if (const std::uint64_t os_size = size_in_file(*head, decode_reserved(*head));
               os_size <= UINT64_MAX - head->os_image_offset) {
        digest_end = head->os_image_offset + os_size;
    }
    // A file is read up to its stored digest; a stream to its end, for its size.
    const bool to_the_end = !known_size;
    const std::uint64_t read_end = to_the_end ? UINT64_MAX : digest_end + TRAILER_SIZE;

    auto md5 = Md5::create();
    if (!md5) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    std::vector<std::uint8_t> stored;  // the first bytes of the trailer
    std::uint64_t position = 0;
    bool digest_failed = false;
    if (events != nullptr) {
        events->digesting(path, digest_end);
    }
    PieceObserver* observer = events != nullptr ? events->observer() : nullptr;
    for (;;) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(ImageSource::CAPACITY, read_end - position));
        if (want == 0) {
            break;
        }
        auto piece = source.read_some(want);
        if (!piece) {
            return read_failure(piece.error());
        }
        if (piece->empty()) {
            break;
        }
        const std::span<const std::uint8_t> bytes = *piece;
        if (position < digest_end) {
            const auto digested = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), digest_end - position));
            digest_failed |= !md5->update(bytes.first(digested));
        }
        const std::uint64_t end = position + bytes.size();
        if (end > digest_end && stored.size() < TRAILER_SIZE) {
            const std::size_t from =
                position >= digest_end ? 0 : static_cast<std::size_t>(digest_end - position);
            const std::size_t count = std::min(bytes.size() - from, TRAILER_SIZE - stored.size());
            stored.insert(stored.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                          bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
        }
        position = end;
        if (observer != nullptr) {
            observer->advanced(std::min(position, digest_end));
        }
    }
    if (digest_failed) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    if (!to_the_end) {
        if (position < digest_end) {
            return ended_early(position, digest_end);
        }
        if (position < read_end) {
            return ended_early(position, read_end);
        }
    } else {
        note_compressed_size();
        if (!judge_layout(*head, position, info)) {
            return info;
        }
    }
    auto digest = md5->finish();
    if (!digest) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    compare_digest(to_hex(*digest), stored, info);
    return info;
}

std::expected<ImageInfo, Unreadable> check_image_at(const std::string& path,
                                                    CommandEvents* events) {
    auto source = open_image(path, events != nullptr ? events->cancel_flag() : nullptr);
    if (!source) {
        return std::unexpected(source.error());
    }
    return check_image(**source, path, events);
}

ImageInfo unreadable_report(const std::string& path, const Unreadable& unreadable) {
    ImageInfo info;
    info.file = path;
    malformed(info, unreadable_line(path, unreadable).line);
    info.unreadable = unreadable_reason(unreadable);
    return info;
}

ImageHead head_fields(const UpdateHead& head, std::optional<std::uint64_t> file_size) {
    const UpdateReserved reserved = decode_reserved(head);
    return ImageHead{
        .tag = tag_text(head.tag),
        .head_size = head.head_size,
        .version = head.version,
        .release_time = head.release_time,
        .chip = head.chip,
        .chip_name = chip_name(head.chip),
        .loader_offset = head.loader_offset,
        .loader_size = head.loader_size,
        .os_image_offset = head.os_image_offset,
        .os_image_size = size_in_file(head, reserved),
        .high_mark = reserved.high_mark == HIGH_MARK,
        .os_type = reserved.os_type,
        .os_size_mib = reserved.os_size_mib,
        .trailer_size = file_size ? size_diff(*file_size, head, reserved) : std::nullopt,
    };
}

const char* digest_text(DigestCheck check) {
    return check == DigestCheck::ok         ? "ok"
           : check == DigestCheck::mismatch ? "mismatch"
                                            : "unchecked";
}

std::string problems_text(const ImageInfo& info) {
    std::string text;
    for (const std::string& problem : info.problems) {
        text += (text.empty() ? "" : "; ") + problem;
    }
    return text;
}

std::string tag_text(std::uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(tag >> (8 * i));
        if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string report_json(const ImageInfo& info, int indent) {
    const auto or_null = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["file"] = info.file;
    json["file_size"] = or_null(info.file_size);
    json["compression"] = compression_name(info.compression);
    json["compressed_size"] = or_null(info.compressed_size);
    if (info.head) {
        const ImageHead& head = *info.head;
        json["tag"] = head.tag;
        json["head_size"] = head.head_size;
        json["version"] = head.version;
        json["release_time"] = format_release_time(head.release_time);
        json["chip"] = head.chip;
        json["chip_name"] = or_null(head.chip_name);
        json["loader_offset"] = head.loader_offset;
        json["loader_size"] = head.loader_size;
        json["os_image_offset"] = head.os_image_offset;
        json["os_image_size"] = head.os_image_size;
        json["high_mark"] = head.high_mark;
        json["os_type"] = head.os_type;
        json["os_size_mib"] = head.os_size_mib;
        json["trailer_size"] = or_null(head.trailer_size);
    }
    json["md5"] = digest_text(info.md5);
    json["well_formed"] = info.well_formed;
    json["problems"] = info.problems;
    return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ImageInfo inspect_head(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
    ImageInfo info;
    info.file_size = file_size;
    if (const auto head = judge_head(bytes, file_size, info)) {
        judge_layout(*head, file_size, info);
    }
    return info;
}

std::string info_json(const ImageInfo& info) {
    return report_json(info, 2);
}

}  // namespace tolvane
