#include "commands/image_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

#include "commands/command.hpp"
#include "copy/md5.hpp"
#include "copy/stream_copy.hpp"
#include "files/paths.hpp"
#include "format/chip_code.hpp"
#include "format/image_layout.hpp"
#include "format/release_time.hpp"

namespace tolvane {
namespace {

// The digest reads the image in runs that stay in the core's cache between the copy out of
// the page cache and the MD5 pass over them; runs of 256 KiB cost about a tenth more here.
constexpr std::size_t CHECK_READ_SIZE = 128 * 1024;

bool is_lower_hex(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(
        bytes, [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

std::string problem_text(LayoutFault fault, const ImageReport& report) {
    switch (fault) {
        case LayoutFault::wrong_tag:
            return "the tag is not QVFW";
        case LayoutFault::wrong_trailer_length:
            break;
        case LayoutFault::loader_past_end:
            return "the loader runs past the end of the file";
    }
    const std::string length =
        report.trailer_size ? std::to_string(*report.trailer_size) : "out of range";
    return "the trailer length is " + length + ", not 32, 160 or 288";
}

std::unexpected<Unreadable> read_failure(const std::error_code& error) {
    return std::unexpected(Unreadable{Unreadable::Kind::read_failed, error});
}

std::unexpected<Unreadable> ended_early(std::uint64_t got, std::uint64_t wanted) {
    return std::unexpected(Unreadable{Unreadable::Kind::ended_early, {}, got, wanted});
}

// The head's part of the report for a file of report.file_size bytes: its fields and every
// layout rule it breaks. False when there are fewer bytes than a head.
bool describe_head(std::span<const std::uint8_t> bytes, ImageReport& report) {
    if (bytes.size() < HEAD_SIZE) {
        report.malformed("the file is shorter than the 102-byte head");
        return false;
    }
    const UpdateHead head = decode_head(bytes.first<HEAD_SIZE>());
    const std::uint64_t file_size = report.file_size.value_or(0);
    report.head = head;
    report.reserved = decode_reserved(head);
    report.os_image_size = size_in_file(head, report.reserved);
    report.trailer_size = size_diff(file_size, head, report.reserved);
    if (const auto layout = image_layout(head, file_size); !layout) {
        for (const LayoutFault fault : layout.error()) {
            report.malformed(problem_text(fault, report));
        }
    }
    return true;
}

}  // namespace

std::string unreadable_line(const std::string& path, const Unreadable& unreadable) {
    switch (unreadable.kind) {
        case Unreadable::Kind::missing:
            return path + " is not exist.";
        case Unreadable::Kind::refused:
            return refusal_line(path, InputRefusal{unreadable.error});
        case Unreadable::Kind::read_failed:
            return cannot_read(path, unreadable.error);
        case Unreadable::Kind::ended_early:
            return short_source_line(path, unreadable.got, unreadable.wanted);
        case Unreadable::Kind::cancelled:
            return stream_failure_line(StreamError{StreamError::Side::cancelled, {}}, path, path);
        case Unreadable::Kind::no_digest:
            break;
    }
    return stream_failure_line(StreamError{StreamError::Side::digest, {}}, path, path);
}

std::string unreadable_reason(const Unreadable& unreadable) {
    switch (unreadable.kind) {
        case Unreadable::Kind::missing:
            return "cannot read: " +
                   describe(std::make_error_code(std::errc::no_such_file_or_directory));
        case Unreadable::Kind::refused:
            if (!unreadable.error) {
                return "cannot read: not a regular file";
            }
            [[fallthrough]];
        case Unreadable::Kind::read_failed:
            return "cannot read: " + describe(unreadable.error);
        case Unreadable::Kind::ended_early:
            return "cannot read: ended early: got " + std::to_string(unreadable.got) + " of " +
                   std::to_string(unreadable.wanted) + " bytes";
        case Unreadable::Kind::cancelled:
            return "cancelled";
        case Unreadable::Kind::no_digest:
            break;
    }
    return "cannot compute the MD5 digest";
}

std::expected<File, Unreadable> open_image(const std::string& path) {
    if (!path_exists(path)) {
        return std::unexpected(Unreadable{Unreadable::Kind::missing});
    }
    auto file = open_input_file(path);
    if (!file) {
        return std::unexpected(Unreadable{Unreadable::Kind::refused, file.error().error});
    }
    return std::move(*file);
}

std::expected<ImageReport, Unreadable> check_image(File& file, const std::string& path,
                                                   CommandEvents* events) {
    ImageReport report;
    report.file = path;
    auto size = file.size();
    if (!size) {
        return read_failure(size.error());
    }
    report.file_size = *size;
    BufferedReader reader(file, CHECK_READ_SIZE);
    // The head stays in the reader: the digest starts at the first byte.
    auto head_bytes = reader.peek(HEAD_SIZE);
    if (!head_bytes) {
        return read_failure(head_bytes.error());
    }
    if (!describe_head(*head_bytes, report)) {
        return report;
    }
    const auto trailer = trailer_region(*report.head, *report.file_size);
    if (!trailer) {
        return report;  // without a trailer there is no digest to check
    }
    const std::uint64_t digested = trailer->offset;
    if (events != nullptr) {
        events->digesting(path, digested);
    }
    auto digest = compute_md5(reader, digested, events ? events->observer() : nullptr);
    if (!digest) {
        if (digest.error().side == StreamError::Side::digest) {
            return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
        }
        if (digest.error().side == StreamError::Side::cancelled) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        return read_failure(digest.error().error);
    }
    if (digest->digested != digested) {
        return ended_early(digest->digested, digested);
    }
    auto stored = reader.read(TRAILER_SIZE);
    if (!stored) {
        return read_failure(stored.error());
    }
    if (stored->size() != TRAILER_SIZE) {
        return ended_early(digested + stored->size(), digested + TRAILER_SIZE);
    }
    if (!is_lower_hex(*stored)) {
        return report;
    }
    const bool matches = std::ranges::equal(digest->hex, *stored, [](char a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a) == b;
    });
    report.md5 = matches ? DigestCheck::ok : DigestCheck::mismatch;
    if (!matches) {
        report.problems.push_back("the MD5 digest does not match the trailer");
    }
    return report;
}

std::expected<ImageReport, Unreadable> check_stream(StreamReader& reader, const std::string& path,
                                                    CommandEvents* events) {
    ImageReport report;
    report.file = path;
    report.compression = reader.compression();
    auto md5 = Md5::create();
    if (!md5) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    // The bytes before the trailer are digested as they go by, the first bytes of the trailer
    // are kept, and the rest is only counted.
    std::optional<UpdateHead> head;
    std::uint64_t digest_end = 0;  // where the trailer starts, as the head tells
    std::uint64_t position = 0;
    std::vector<std::uint8_t> stored;
    bool digest_failed = false;
    const auto take = [&](std::span<const std::uint8_t> bytes) {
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
    };

    auto head_piece = reader.read(HEAD_SIZE);
    if (!head_piece) {
        return read_failure(head_piece.error());
    }
    if (head_piece->size() == HEAD_SIZE) {
        head = decode_head(std::span<const std::uint8_t, HEAD_SIZE>(head_piece->data(), HEAD_SIZE));
        const std::uint64_t os_image_size = size_in_file(*head, decode_reserved(*head));
        // A trailer beyond 2^64 bytes cannot be reached: nothing is digested then.
        if (os_image_size <= UINT64_MAX - head->os_image_offset) {
            digest_end = head->os_image_offset + os_image_size;
        }
    }
    take(*head_piece);
    if (events != nullptr) {
        events->digesting(path, digest_end);
    }
    PieceObserver* observer = events != nullptr ? events->observer() : nullptr;
    for (;;) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        auto piece = reader.read_some(StreamReader::CAPACITY);
        if (!piece) {
            return read_failure(piece.error());
        }
        if (piece->empty()) {
            break;
        }
        take(*piece);
        if (observer != nullptr) {
            observer->advanced(std::min(position, digest_end));
        }
    }
    if (digest_failed) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    report.file_size = position;
    if (report.compression != Compression::none) {
        report.compressed_size = reader.bytes_read();
    }
    if (!head) {
        report.malformed("the file is shorter than the 102-byte head");
        return report;
    }
    report.head = *head;
    report.reserved = decode_reserved(*head);
    report.os_image_size = size_in_file(*head, report.reserved);
    report.trailer_size = size_diff(position, *head, report.reserved);
    if (const auto layout = image_layout(*head, position); !layout) {
        for (const LayoutFault fault : layout.error()) {
            report.malformed(problem_text(fault, report));
        }
    }
    if (!trailer_region(*head, position) || stored.size() != TRAILER_SIZE ||
        !is_lower_hex(stored)) {
        return report;  // no digest to check
    }
    auto digest = md5->finish();
    if (!digest) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    const std::string hex = to_hex(*digest);
    const bool matches = std::ranges::equal(
        hex, stored, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    report.md5 = matches ? DigestCheck::ok : DigestCheck::mismatch;
    if (!matches) {
        report.problems.push_back("the MD5 digest does not match the trailer");
    }
    return report;
}

std::expected<ImageReport, Unreadable> check_image_at(const std::string& path,
                                                      CommandEvents* events) {
    if (path != STANDARD_STREAM && (!path_exists(path) || is_directory(path))) {
        auto file = open_image(path);  // the refusal of a missing path or a directory
        if (!file) {
            return std::unexpected(file.error());
        }
    }
    auto source = open_image_source(path);
    if (!source) {
        return read_failure(source.error());
    }
    if (source->in_place) {
        return check_image(source->file, path, events);
    }
    auto reader = StreamReader::open(std::move(*source));
    if (!reader) {
        return read_failure(reader.error());
    }
    return check_stream(*reader, path, events);
}

ImageReport unreadable_report(const std::string& path, const Unreadable& unreadable) {
    ImageReport report;
    report.file = path;
    report.malformed(unreadable_line(path, unreadable));
    return report;
}

const char* digest_text(DigestCheck check) {
    switch (check) {
        case DigestCheck::ok:
            return "ok";
        case DigestCheck::mismatch:
            return "mismatch";
        case DigestCheck::unchecked:
            break;
    }
    return "unchecked";
}

std::string problems_text(const ImageReport& report) {
    std::string text;
    for (const std::string& problem : report.problems) {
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

ImageInfo image_info(const ImageReport& report) {
    ImageInfo info;
    info.file = report.file;
    info.file_size = report.file_size;
    info.compression = std::string(compression_name(report.compression));
    info.compressed_size = report.compressed_size;
    if (report.head) {
        const UpdateHead& head = *report.head;
        info.head = ImageHead{
            .tag = tag_text(head.tag),
            .head_size = head.head_size,
            .version = head.version,
            .release_time = head.release_time,
            .chip = head.chip,
            .chip_name = chip_name(head.chip),
            .loader_offset = head.loader_offset,
            .loader_size = head.loader_size,
            .os_image_offset = head.os_image_offset,
            .os_image_size = report.os_image_size,
            .high_mark = report.reserved.high_mark == HIGH_MARK,
            .os_type = report.reserved.os_type,
            .os_size_mib = report.reserved.os_size_mib,
            .trailer_size = report.trailer_size,
        };
    }
    info.md5 = report.md5;
    info.well_formed = report.well_formed;
    info.problems = report.problems;
    return info;
}

std::string report_json(const ImageReport& report, int indent) {
    return report_json(image_info(report), indent);
}

std::string report_json(const ImageInfo& info, int indent) {
    const auto or_null = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["file"] = info.file;
    json["file_size"] = or_null(info.file_size);
    json["compression"] = info.compression;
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
    ImageReport report;
    report.file_size = file_size;
    describe_head(bytes, report);
    return image_info(report);
}

std::string info_json(const ImageInfo& info) {
    return report_json(info, 2);
}

}  // namespace tolvane
