// info: reports what an update image holds and whether it is well formed and intact, for a
// person (aligned lines) or a script (one JSON object, image_check's). It writes no file.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/info.hpp"

#include "commands/image_check.hpp"
#include "format/chip_code.hpp"
#include "format/release_time.hpp"
#include "format/size_text.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

void add_field_lines(const ImageReport& report, std::vector<std::string>& lines) {
    const auto sized = [](std::uint64_t bytes) {
        return std::to_string(bytes) + " (" + human_size(bytes) + ")";
    };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", report.file},
        {"file_size", sized(report.file_size.value_or(0))},
    };
    if (report.compressed_size) {
        rows.emplace_back("compression", std::string(compression_name(report.compression)));
        rows.emplace_back("compressed_size", sized(*report.compressed_size));
    }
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
        lines.push_back(name + ":" + std::string(width + 1 - name.size(), ' ') + value);
    }
}

std::string closing_line(const ImageReport& report) {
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

std::expected<InfoOptions, std::string> info_options(const ParsedOptions& parsed) {
    InfoOptions options;
    options.update_image = *parsed["update_image"];
    options.json = parsed.has("json");
    options.pack_args = parsed.has("pack_args");
    if (options.json && options.pack_args) {
        return std::unexpected("argument --pack_args: not allowed with argument --json");
    }
    return options;
}

std::expected<ImageReport, Unreadable> inspect_update_image(const InfoOptions& options,
                                                            const EventSink& sink) {
    CommandEvents events(Command::info, sink, options.cancel);
    events.start();
    auto report = check_image_at(options.update_image, &events);
    if (report) {
        events.ok(options.update_image);
    }
    return report;
}

std::vector<std::string> info_lines(const ImageReport& report) {
    std::vector<std::string> lines;
    add_field_lines(report, lines);
    lines.push_back(closing_line(report));
    return lines;
}

}  // namespace tolvane
