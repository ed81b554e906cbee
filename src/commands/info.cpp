// info: reports what an update image holds and whether it is well formed and intact, for a
// person (aligned lines) or a script (one JSON object). It writes no file.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/info.hpp"
#include "copy/progress.hpp"
#include "copy/stream_copy.hpp"
#include "files/file.hpp"
#include "files/paths.hpp"
#include "format/chip_code.hpp"
#include "format/image_layout.hpp"
#include "format/release_time.hpp"
#include "format/size_text.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

enum class DigestCheck { ok, mismatch, unchecked };

struct Report {
    std::string file;
    std::optional<std::uint64_t> file_size;  // empty when the file could not be opened
    std::optional<UpdateHead> head;          // empty when the file is shorter than a head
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

bool is_lower_hex(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(
        bytes, [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

std::string problem_text(LayoutFault fault, const Report& report) {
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

// Fills the report from the open image; a failure here is an I/O failure, not a problem of
// the image.
Outcome inspect(File& file, Report& report) {
    auto size = file.size();
    if (!size) {
        return failure(cannot_read(report.file, size.error()));
    }
    report.file_size = *size;
    std::array<std::uint8_t, HEAD_SIZE> head_bytes{};
    auto got = file.read(head_bytes);
    if (!got) {
        return failure(cannot_read(report.file, got.error()));
    }
    if (*got < HEAD_SIZE) {
        report.malformed("the file is shorter than the 102-byte head");
        return {};
    }
    const UpdateHead head = decode_head(head_bytes);
    report.head = head;
    report.reserved = decode_reserved(head);
    report.os_image_size = size_in_file(head, report.reserved);
    report.trailer_size = size_diff(*report.file_size, head, report.reserved);
    if (const auto layout = image_layout(head, *report.file_size); !layout) {
        for (const LayoutFault fault : layout.error()) {
            report.malformed(problem_text(fault, report));
        }
    }
    const auto trailer = trailer_region(head, *report.file_size);
    if (!trailer) {
        return {};  // without a trailer there is no digest to check
    }
    const std::uint64_t digested = trailer->offset;
    BufferedReader reader(file);
    if (auto at = reader.seek(digested); !at) {
        return failure(cannot_read(report.file, at.error()));
    }
    auto stored = reader.read(TRAILER_SIZE);
    if (!stored) {
        return failure(cannot_read(report.file, stored.error()));
    }
    if (stored->size() != TRAILER_SIZE || !is_lower_hex(*stored)) {
        return {};
    }
    const std::string stored_hex(stored->begin(), stored->end());
    if (auto at = reader.seek(0); !at) {
        return failure(cannot_read(report.file, at.error()));
    }
    ProgressLine progress("digesting " + report.file, digested);
    auto digest = compute_md5(reader, digested, progress.observer());
    if (!digest) {
        return failure(stream_failure_line(digest.error(), report.file, report.file));
    }
    if (digest->digested != digested) {
        return failure(short_source_line(report.file, digest->digested, digested));
    }
    report.md5 = digest->hex == stored_hex ? DigestCheck::ok : DigestCheck::mismatch;
    if (report.md5 == DigestCheck::mismatch) {
        report.problems.push_back("the MD5 digest does not match the trailer");
    }
    return {};
}

nlohmann::ordered_json as_json(const Report& report) {
    nlohmann::ordered_json json;
    json["file"] = report.file;
    json["file_size"] = report.file_size ? nlohmann::ordered_json(*report.file_size)
                                         : nlohmann::ordered_json(nullptr);
    if (report.head) {
        const UpdateHead& head = *report.head;
        const std::optional<std::string> name = chip_name(head.chip);
        json["tag"] = tag_text(head.tag);
        json["head_size"] = head.head_size;
        json["version"] = head.version;
        json["release_time"] = format_release_time(head.release_time);
        json["chip"] = head.chip;
        json["chip_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
        json["loader_offset"] = head.loader_offset;
        json["loader_size"] = head.loader_size;
        json["os_image_offset"] = head.os_image_offset;
        json["os_image_size"] = report.os_image_size;
        json["high_mark"] = report.reserved.high_mark == HIGH_MARK;
        json["os_type"] = report.reserved.os_type;
        json["os_size_mib"] = report.reserved.os_size_mib;
        json["trailer_size"] = report.trailer_size ? nlohmann::ordered_json(*report.trailer_size)
                                                   : nlohmann::ordered_json(nullptr);
    }
    json["md5"] = digest_text(report.md5);
    json["well_formed"] = report.well_formed;
    json["problems"] = report.problems;
    return json;
}

void print_lines(const Report& report) {
    const auto sized = [](std::uint64_t bytes) {
        return std::to_string(bytes) + " (" + human_size(bytes) + ")";
    };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", report.file},
        {"file_size", sized(report.file_size.value_or(0))},
    };
    if (report.head) {
        const UpdateHead& head = *report.head;
        const std::optional<std::string> name = chip_name(head.chip);
        char version[32];
        std::snprintf(version, sizeof version, "%u (0x%08x)", head.version, head.version);
        rows.insert(
            rows.end(),
            {
                {"tag", tag_text(head.tag)},
                {"head_size", std::to_string(head.head_size)},
                {"version", version},
                {"release_time", format_release_time(head.release_time)},
                {"chip", std::to_string(head.chip) + (name ? " (" + *name + ")" : "")},
                {"loader_offset", std::to_string(head.loader_offset)},
                {"loader_size", sized(head.loader_size)},
                {"os_image_offset", std::to_string(head.os_image_offset)},
                {"os_image_size", sized(report.os_image_size)},
                {"high_mark", report.reserved.high_mark == HIGH_MARK ? "yes" : "no"},
                {"os_type", std::to_string(report.reserved.os_type)},
                {"os_size_mib", std::to_string(report.reserved.os_size_mib)},
                {"trailer_size", report.trailer_size ? std::to_string(*report.trailer_size) : "-"},
            });
    }
    rows.emplace_back("md5", digest_text(report.md5));
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    for (const auto& [name, value] : rows) {
        say(name + ":" + std::string(width + 1 - name.size(), ' ') + value);
    }
}

std::string closing_line(const Report& report) {
    if (!report.well_formed) {
        std::string line = report.file + " is not well formed:";
        for (std::size_t i = 0; i < report.problems.size(); ++i) {
            line += (i == 0 ? " " : "; ") + report.problems[i];
        }
        return line;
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

std::expected<InfoOptions, std::string> info_options(const ParsedOptions& parsed) {
    InfoOptions options;
    options.update_image = *parsed["update_image"];
    options.json = parsed.has("json");
    return options;
}

Outcome run_info(const InfoOptions& options) {
    Report report;
    report.file = options.update_image;
    const auto refuse = [&](std::string problem) -> Outcome {
        if (!options.json) {
            return failure(std::move(problem));
        }
        report.malformed(std::move(problem));
        say(as_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return failure("");
    };
    if (!path_exists(report.file)) {
        return refuse(report.file + " is not exist.");
    }
    auto file = open_input(report.file);
    if (!file) {
        return refuse(file.error().line);
    }
    if (auto inspected = inspect(*file, report); !inspected) {
        return refuse(inspected.error().line);
    }
    if (options.json) {
        say(as_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } else {
        print_lines(report);
        say(closing_line(report));
    }
    if (!report.sound()) {
        return failure("");
    }
    return {};
}

}  // namespace tolvane
