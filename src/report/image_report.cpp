// SPDX-License-Identifier: MIT
#include "report/image_report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "format/chip_code.hpp"
#include "format/compression_word.hpp"
#include "format/release_time.hpp"
#include "format/size_text.hpp"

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

// An image that could not be read, in both of info's wordings: the line that names the path,
// and the reason for a line that starts with it.
struct UnreadableTexts {
    Failure failure;
    std::string reason;
};

UnreadableTexts unreadable_texts(const std::string& path, const Unreadable& unreadable,
                                 Describe describe) {
    switch (unreadable.kind) {
        case Unreadable::Kind::missing:
            return {{path + " is not exist.", Cause::not_found, implied_error(Cause::not_found)},
                    "cannot read: " +
                        describe(std::make_error_code(std::errc::no_such_file_or_directory))};
        case Unreadable::Kind::refused:
            if (!unreadable.error) {
                return {{path + " is not a regular file", Cause::invalid_argument},
                        "cannot read: not a regular file"};
            }
            [[fallthrough]];
        case Unreadable::Kind::read_failed:
            return {cannot_read_line(path, unreadable.error, describe),
                    "cannot read: " + describe(unreadable.error)};
        case Unreadable::Kind::ended_early:
            return {short_source_line(path, unreadable.got, unreadable.wanted),
                    "cannot read: ended early: got " + std::to_string(unreadable.got) + " of " +
                        std::to_string(unreadable.wanted) + " bytes"};
        case Unreadable::Kind::cancelled:
            return {{"cancelled", Cause::cancelled}, "cancelled"};
        case Unreadable::Kind::no_digest:
            break;
    }
    return {digest_failure_line(path), "cannot compute the MD5 digest"};
}

// A name as checksum tools print it: one with a line end or a backslash in it is escaped and
// the line starts with a backslash, so that no name can forge a line of its own. Windows names
// hold neither line ends nor a backslash that is not a separator: they stay as typed.
std::string escaped_line_start(std::string_view path) {
#if defined(_WIN32)
    return std::string(path);
#endif
    if (path.find_first_of("\\\n\r") == std::string_view::npos) {
        return std::string(path);
    }
    std::string escaped = "\\";
    for (const char c : path) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void add_field_lines(const ImageInfo& report, std::vector<std::string>& lines) {
    const auto sized = [](std::uint64_t bytes) {
        return std::to_string(bytes) + " (" + human_size(bytes) + ")";
    };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", report.file},
        // Unknown for a stream refused before its end.
        {"file_size", report.file_size ? sized(*report.file_size) : "-"},
    };
    if (report.compressed_size) {
        rows.emplace_back("compression", compression_word(report.compression));
        rows.emplace_back("compressed_size", sized(*report.compressed_size));
    }
    // A file with another tag is no update image: its other head fields would be read as
    // numbers and times they are not (the JSON report keeps them for scripts).
    if (report.head && report.head->tag == "QVFW") {
        const ImageHead& head = *report.head;
        char version[32];
        std::snprintf(version, sizeof version, "%u (0x%08x)", head.version, head.version);
        rows.insert(
            rows.end(),
            {
                {"tag", head.tag},
                {"head_size", std::to_string(head.head_size)},
                {"version", version},
                {"release_time", release_time_text(head.release_time)},
                {"chip",
                 std::to_string(head.chip) + (head.chip_name ? " (" + *head.chip_name + ")" : "")},
                {"loader_offset", std::to_string(head.loader_offset)},
                {"loader_size", sized(head.loader_size)},
                {"os_image_offset", std::to_string(head.os_image_offset)},
                {"os_image_size", sized(head.os_image_size)},
                {"high_mark", head.high_mark ? "yes" : "no"},
                {"os_type", std::to_string(head.os_type)},
                {"os_size_mib", std::to_string(head.os_size_mib)},
                {"trailer_size", head.trailer_size ? std::to_string(*head.trailer_size) : "-"},
            });
    }
    rows.emplace_back("md5", digest_text(report.md5));
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    for (const auto& [name, value] : rows) {
        lines.push_back(name + ":" + std::string(width + 1 - name.size(), ' ') + value);
    }
}

std::string closing_line(const ImageInfo& report) {
    if (!report.well_formed) {
        return report.file + " is not well formed: " + problems_text(report);
    }
    switch (report.md5) {
        case DigestCheck::ok:
            return report.file + " is well formed and intact";
        case DigestCheck::mismatch:
            return report.file +
                   " is well formed but not intact: the MD5 digest does not match the trailer";
        case DigestCheck::unchecked:
            break;
    }
    return report.file + " is well formed; its trailer holds no MD5 digest to check";
}

}  // namespace

Unreadable read_failure(const std::error_code& error) {
    if (error == std::errc::operation_canceled) {
        return Unreadable{Unreadable::Kind::cancelled};
    }
    return Unreadable{Unreadable::Kind::read_failed, error};
}

Failure unreadable_line(const std::string& path, const Unreadable& unreadable, Describe describe) {
    return unreadable_texts(path, unreadable, describe).failure;
}

std::string unreadable_reason(const Unreadable& unreadable, Describe describe) {
    return unreadable_texts({}, unreadable, describe).reason;
}

ImageInfo unreadable_report(const std::string& path, const Unreadable& unreadable,
                            Describe describe) {
    ImageInfo info;
    info.file = path;
    malformed(info, unreadable_line(path, unreadable, describe).line);
    info.unreadable = unreadable_reason(unreadable, describe);
    return info;
}

ImageCheck::ImageCheck(std::string file, Compression compression,
                       std::optional<std::uint64_t> known_size)
    : known_size_(known_size) {
    report_.file = std::move(file);
    report_.compression = compression;
    report_.file_size = known_size;
}

bool ImageCheck::start(std::span<const std::uint8_t> first) {
    if (first.size() < HEAD_SIZE) {
        // Fewer bytes than a head come only at the end: the size is known now.
        report_.file_size = known_size_.value_or(first.size());
        malformed(report_, "the file is shorter than the 102-byte head");
        return false;
    }
    head_ = decode_head(first.first<HEAD_SIZE>());
    report_.head = head_fields(*head_, known_size_);
    if (head_->tag != UPDATE_TAG) {
        // Not an update image: what its other fields say of the layout means nothing.
        malformed(report_, problem_text(LayoutFault::wrong_tag, report_));
        return false;
    }
    // Where the trailer starts: from the layout when the size is known, else as the head
    // tells. A trailer beyond 2^64 bytes cannot be reached: nothing is digested then.
    if (known_size_) {
        const auto trailer = judge_layout(*known_size_);
        if (!trailer) {
            return false;  // without a trailer there is no digest to check
        }
        digest_end_ = trailer->offset;
    } else if (const std::uint64_t os_size = size_in_file(*head_, decode_reserved(*head_));
               os_size <= UINT64_MAX - head_->os_image_offset) {
        digest_end_ = head_->os_image_offset + os_size;
    }
    // A file is read up to its stored digest; a stream to its end, for its size.
    read_end_ = known_size_ ? digest_end_ + TRAILER_SIZE : UINT64_MAX;
    return true;
}

std::span<const std::uint8_t> ImageCheck::take(std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> digested;
    if (position_ < digest_end_) {
        digested = bytes.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), digest_end_ - position_)));
    }
    const std::uint64_t end = position_ + bytes.size();
    if (end > digest_end_ && stored_.size() < TRAILER_SIZE) {
        const std::size_t from =
            position_ >= digest_end_ ? 0 : static_cast<std::size_t>(digest_end_ - position_);
        const std::size_t count = std::min(bytes.size() - from, TRAILER_SIZE - stored_.size());
        stored_.insert(stored_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
    position_ = end;
    return digested;
}

std::expected<bool, Unreadable> ImageCheck::ended() {
    if (known_size_) {
        const std::uint64_t wanted = position_ < digest_end_ ? digest_end_ : read_end_;
        if (position_ < wanted) {
            return std::unexpected(
                Unreadable{Unreadable::Kind::ended_early, {}, position_, wanted});
        }
        return true;
    }
    return judge_layout(position_).has_value();
}

void ImageCheck::compare_digest(const std::string& hex) {
    if (stored_.size() != TRAILER_SIZE || !is_lower_hex(stored_)) {
        return;  // the trailer holds no digest to check
    }
    const bool matches = std::ranges::equal(
        hex, stored_, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    report_.md5 = matches ? DigestCheck::ok : DigestCheck::mismatch;
    if (!matches) {
        report_.problems.push_back("the MD5 digest does not match the trailer");
    }
}

// The rules that need the size, for an image of file_size bytes; the trailer, when it has a
// valid length.
std::optional<ImageRegion> ImageCheck::judge_layout(std::uint64_t file_size) {
    report_.file_size = file_size;
    report_.head = head_fields(*head_, file_size);
    const auto layout = image_layout(*head_, file_size);
    if (!layout) {
        for (const LayoutFault fault : layout.error()) {
            malformed(report_, problem_text(fault, report_));
        }
    }
    return trailer_region(*head_, file_size);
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
    json["compression"] = compression_word(info.compression);
    json["compressed_size"] = or_null(info.compressed_size);
    if (info.head) {
        const ImageHead& head = *info.head;
        json["tag"] = head.tag;
        json["head_size"] = head.head_size;
        json["version"] = head.version;
        json["release_time"] = release_time_text(head.release_time);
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

std::vector<std::string> report_lines(const ImageInfo& info) {
    std::vector<std::string> lines;
    add_field_lines(info, lines);
    lines.push_back(closing_line(info));
    return lines;
}

std::string report_verify_line(const ImageInfo& info) {
    const std::string start = escaped_line_start(info.file) + ": ";
    if (!info.unreadable.empty()) {
        return start + info.unreadable;
    }
    if (!info.well_formed) {
        return start + "not an update image: " + problems_text(info);
    }
    return start + digest_text(info.md5);
}

Verdict verdict_of(const ImageInfo& image) {
    if (!image.unreadable.empty()) {
        return Verdict::unreadable;
    }
    if (!image.well_formed) {
        return Verdict::not_an_image;
    }
    switch (image.md5) {
        case DigestCheck::ok:
            return Verdict::ok;
        case DigestCheck::mismatch:
            return Verdict::mismatch;
        case DigestCheck::unchecked:
            break;
    }
    return Verdict::unchecked;
}

std::string verify_summary_line(const VerdictCounts& counts) {
    const auto of = [&](Verdict verdict) { return counts[static_cast<std::size_t>(verdict)]; };
    std::size_t images = 0;
    for (const std::size_t count : counts) {
        images += count;
    }
    return counted(images, "image", "images") + ": " + std::to_string(of(Verdict::ok)) + " ok, " +
           std::to_string(of(Verdict::mismatch)) + " mismatch, " +
           std::to_string(of(Verdict::unchecked)) + " unchecked, " +
           counted(of(Verdict::not_an_image), "not an update image", "not update images") + ", " +
           std::to_string(of(Verdict::unreadable)) + " unreadable";
}

VerdictCounts verdict_counts(std::span<const ImageInfo> reports) {
    VerdictCounts counts{};
    for (const ImageInfo& image : reports) {
        ++counts[static_cast<std::size_t>(verdict_of(image))];
    }
    return counts;
}

}  // namespace tolvane
