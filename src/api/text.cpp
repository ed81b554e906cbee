// SPDX-License-Identifier: MIT
// The public calls that give words, over the layers that word them.
#include "files/file.hpp"
#include "format/compression_word.hpp"
#include "format/release_time.hpp"
#include "report/image_report.hpp"
#include "tolvane/compression.hpp"
#include "tolvane/events.hpp"
#include "tolvane/release_time.hpp"
#include "tolvane/report.hpp"

namespace tolvane {

std::string_view compression_name(Compression compression) {
    return compression_word(compression);
}

std::string error_text(const std::error_code& error) {
    return describe_error(error);
}

std::string format_release_time(const ReleaseTime& time) {
    return release_time_text(time);
}

std::optional<ReleaseTime> parse_release_time(std::string_view text) {
    return parsed_release_time(text);
}

std::expected<ReleaseTime, std::string> read_release_time(std::string_view text) {
    return release_time_or_refusal(text);
}

std::optional<ReleaseTime> release_time_from_epoch(std::string_view seconds) {
    return release_time_at_epoch(seconds);
}

std::string info_json(const ImageInfo& info) {
    return report_json(info, 2);
}

std::string info_json_line(const ImageInfo& info) {
    return report_json(info, -1);
}

std::vector<std::string> info_lines(const ImageInfo& info) {
    return report_lines(info);
}

std::string verify_line(const ImageInfo& info) {
    return report_verify_line(info);
}

std::string verify_summary_line(std::span<const ImageInfo> reports) {
    return verify_summary_line(verdict_counts(reports));
}

}  // namespace tolvane
