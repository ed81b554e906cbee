// SPDX-License-Identifier: MIT
#include "cli/command_mains.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "cli/event_lines.hpp"
#include "cli/output.hpp"
#include "commands/extract.hpp"
#include "commands/info.hpp"
#include "commands/pack.hpp"
#include "commands/repack.hpp"
#include "commands/unpack.hpp"
#include "files/interrupt_cleanup.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/release_time.hpp"
#include "format/size_text.hpp"

namespace tolvane {
namespace {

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
        rows.emplace_back("compression", compression_name(report.compression));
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
                {"release_time", format_release_time(head.release_time)},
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

// A command that writes files, its events shown as lines. Standard output, when it carries the
// image or the piece, leaves the lines to standard error.
Outcome run_writing(bool writes_standard_output,
                    const std::function<Outcome(const EventSink&)>& run) {
    install_interrupt_cleanup();
    if (writes_standard_output) {
        send_lines_to_standard_error();
    }
    EventLines lines;
    return run(lines.sink());
}

}  // namespace

std::vector<std::string> info_lines(const ImageInfo& report) {
    std::vector<std::string> lines;
    add_field_lines(report, lines);
    lines.push_back(closing_line(report));
    return lines;
}

Outcome pack_main(const PackOptions& options) {
    return run_writing(options.output == STANDARD_STREAM,
                       [&](const EventSink& sink) { return run_pack(options, sink); });
}

Outcome unpack_main(const UnpackOptions& options) {
    return run_writing(false, [&](const EventSink& sink) { return run_unpack(options, sink); });
}

Outcome repack_main(const RepackOptions& options) {
    return run_writing(options.output == STANDARD_STREAM,
                       [&](const EventSink& sink) { return run_repack(options, sink); });
}

Outcome extract_main(const ExtractOptions& options) {
    return run_writing(options.output == STANDARD_STREAM,
                       [&](const EventSink& sink) { return run_extract(options, sink); });
}

Outcome info_main(const InfoCommand& command) {
    const std::string& path = command.options.update_image;
    if (command.pack_args) {
        const auto words = pack_args_at(path);
        if (!words) {
            return std::unexpected(words.error());
        }
        for (const std::string& word : *words) {
            say(word);
        }
        return {};
    }
    const auto checked = [&] {
        EventLines lines;
        return inspect_update_image(command.options, lines.sink());
    }();
    if (!checked) {
        if (!command.json) {
            return failure(unreadable_line(path, checked.error()));
        }
        say(report_json(unreadable_report(path, checked.error()), 2));
        return failure("");
    }
    const ImageInfo& report = *checked;
    if (command.json) {
        say(report_json(report, 2));
    } else {
        for (const std::string& line : info_lines(report)) {
            say(line);
        }
    }
    if (!report.sound()) {
        return failure("");
    }
    return {};
}

Outcome verify_main(const VerifyCommand& given) {
    // cmd hands wildcards over as typed (release\*.img).
    VerifyCommand command = given;
    command.options.images = expand_wildcards(given.options.images);
    const auto reports = [&] {
        EventLines lines(command.json);
        return verify(command.options, lines.sink());
    }();
    if (!reports) {
        return std::unexpected(reports.error());
    }
    if (!command.json) {
        say(verify_summary_line(*reports));
    }
    if (!std::ranges::all_of(*reports, [](const ImageInfo& image) { return image.sound(); })) {
        return failure("");
    }
    return {};
}

}  // namespace tolvane
