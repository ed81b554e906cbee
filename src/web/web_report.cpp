// SPDX-License-Identifier: MIT
// The report's words are the command line's (src/cli/command_mains.cpp, event_lines.cpp and
// src/commands/image_check.cpp); the browser tests compare them with its output.
#include "web/web_report.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

#include "format/chip_code.hpp"
#include "format/release_time.hpp"
#include "format/size_text.hpp"

namespace tolvane::web {
namespace {

const char* digest_text(Digest digest) {
    return digest == Digest::ok ? "ok" : digest == Digest::mismatch ? "mismatch" : "unchecked";
}

std::string problems_text(const Report& report) {
    std::string text;
    for (const std::string& problem : report.problems) {
        text += (text.empty() ? "" : "; ") + problem;
    }
    return text;
}

nlohmann::ordered_json report_json(const Report& report) {
    const auto or_null = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["file"] = report.file;
    json["file_size"] = or_null(report.file_size);
    json["compression"] = compression_name(report.compression);
    json["compressed_size"] = or_null(report.compressed_size);
    if (report.head) {
        const HeadFields& fields = *report.head;
        const UpdateHead& head = fields.head;
        json["tag"] = fields.tag;
        json["head_size"] = head.head_size;
        json["version"] = head.version;
        json["release_time"] = format_release_time(head.release_time);
        json["chip"] = head.chip;
        json["chip_name"] = or_null(fields.chip_name);
        json["loader_offset"] = head.loader_offset;
        json["loader_size"] = head.loader_size;
        json["os_image_offset"] = head.os_image_offset;
        json["os_image_size"] = fields.os_image_size;
        json["high_mark"] = fields.high_mark;
        json["os_type"] = fields.os_type;
        json["os_size_mib"] = fields.os_size_mib;
        json["trailer_size"] = or_null(fields.trailer_size);
    }
    json["md5"] = digest_text(report.md5);
    json["well_formed"] = report.well_formed;
    json["problems"] = report.problems;
    return json;
}

std::vector<std::string> field_lines(const Report& report) {
    const auto sized = [](std::uint64_t bytes) {
        return std::to_string(bytes) + " (" + human_size(bytes) + ")";
    };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", report.file},
        {"file_size", report.file_size ? sized(*report.file_size) : "-"},
    };
    if (report.compressed_size) {
        rows.emplace_back("compression", compression_name(report.compression));
        rows.emplace_back("compressed_size", sized(*report.compressed_size));
    }
    if (report.head && report.head->tag == "QVFW") {
        const HeadFields& fields = *report.head;
        const UpdateHead& head = fields.head;
        char version[32];
        std::snprintf(version, sizeof version, "%u (0x%08x)", head.version, head.version);
        rows.insert(
            rows.end(),
            {
                {"tag", fields.tag},
                {"head_size", std::to_string(head.head_size)},
                {"version", version},
                {"release_time", format_release_time(head.release_time)},
                {"chip", std::to_string(head.chip) +
                             (fields.chip_name ? " (" + *fields.chip_name + ")" : "")},
                {"loader_offset", std::to_string(head.loader_offset)},
                {"loader_size", sized(head.loader_size)},
                {"os_image_offset", std::to_string(head.os_image_offset)},
                {"os_image_size", sized(fields.os_image_size)},
                {"high_mark", fields.high_mark ? "yes" : "no"},
                {"os_type", std::to_string(fields.os_type)},
                {"os_size_mib", std::to_string(fields.os_size_mib)},
                {"trailer_size", fields.trailer_size ? std::to_string(*fields.trailer_size) : "-"},
            });
    }
    rows.emplace_back("md5", digest_text(report.md5));
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    std::vector<std::string> lines;
    for (const auto& [name, value] : rows) {
        lines.push_back(name + ":" + std::string(width + 1 - name.size(), ' ') + value);
    }
    return lines;
}

std::string closing_line(const Report& report) {
    if (!report.well_formed) {
        return report.file + " is not well formed: " + problems_text(report);
    }
    switch (report.md5) {
        case Digest::ok:
            return report.file + " is well formed and intact";
        case Digest::mismatch:
            return report.file +
                   " is well formed but not intact: the MD5 digest does not match the trailer";
        case Digest::unchecked:
            break;
    }
    return report.file + " is well formed; its trailer holds no MD5 digest to check";
}

// A name with a line end or a backslash in it is escaped and the line starts with a
// backslash, as checksum tools print it.
std::string escaped_line_start(const std::string& path) {
    if (path.find_first_of("\\\n\r") == std::string::npos) {
        return path;
    }
    std::string escaped = "\\";
    for (const char c : path) {
        escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    }
    return escaped;
}

std::string checked_line(const Report& report) {
    const std::string start = escaped_line_start(report.file) + ": ";
    if (!report.unreadable.empty()) {
        return start + report.unreadable;
    }
    if (!report.well_formed) {
        return start + "not an update image: " + problems_text(report);
    }
    return start + digest_text(report.md5);
}

const char* verdict(const Report& report) {
    if (!report.unreadable.empty()) {
        return "unreadable";
    }
    if (!report.well_formed) {
        return "not_an_image";
    }
    return digest_text(report.md5);
}

std::string counted(std::uint32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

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

HeadFields head_fields(const UpdateHead& head, std::optional<std::uint64_t> file_size) {
    const UpdateReserved reserved = decode_reserved(head);
    return HeadFields{
        .tag = tag_text(head.tag),
        .head = head,
        .chip_name = chip_name(head.chip),
        .os_image_size = size_in_file(head, reserved),
        .high_mark = reserved.high_mark == HIGH_MARK,
        .os_type = reserved.os_type,
        .os_size_mib = reserved.os_size_mib,
        .trailer_size = file_size ? size_diff(*file_size, head, reserved) : std::nullopt,
    };
}

std::string report_result(const Report& report) {
    nlohmann::ordered_json result;
    result["report"] = report_json(report);
    if (!report.unreadable.empty()) {
        result["lines"] = std::vector<std::string>{report.unreadable_line};
    } else {
        auto lines = field_lines(report);
        lines.push_back(closing_line(report));
        result["lines"] = lines;
    }
    result["checked"] = checked_line(report);
    result["verdict"] = verdict(report);
    result["sound"] = report.sound();
    return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string summary_line(std::uint32_t ok, std::uint32_t mismatch, std::uint32_t unchecked,
                         std::uint32_t not_an_image, std::uint32_t unreadable) {
    const std::uint32_t images = ok + mismatch + unchecked + not_an_image + unreadable;
    return counted(images, "image", "images") + ": " + std::to_string(ok) + " ok, " +
           std::to_string(mismatch) + " mismatch, " + std::to_string(unchecked) + " unchecked, " +
           counted(not_an_image, "not an update image", "not update images") + ", " +
           std::to_string(unreadable) + " unreadable";
}

}  // namespace tolvane::web
