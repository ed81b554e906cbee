// SPDX-License-Identifier: MIT
#include "web/web_report.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tolvane::web {
namespace {

// Gathers one image's report, printed lines and verdict into a single JSON string, with
// verdict_word naming the enum value.
const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::ok:
            return "ok";
        case Verdict::mismatch:
            return "mismatch";
        case Verdict::unchecked:
            return "unchecked";
        case Verdict::not_an_image:
            return "not_an_image";
        case Verdict::unreadable:
            break;
    }
    // Outside the switch, so a value that matches no case also gets a word.
    return "unreadable";
}

}  // namespace

std::string report_result(const ImageInfo& report, const std::optional<Failure>& unreadable) {
    nlohmann::ordered_json result;
    // Parsed back so the report nests as an object, not a quoted string; ordered_json keeps its
    // key order.
    result["report"] = nlohmann::ordered_json::parse(report_json(report, -1));
    result["lines"] =
        unreadable ? std::vector<std::string>{unreadable->line} : report_lines(report);
    result["checked"] = report_verify_line(report);
    result["verdict"] = verdict_word(verdict_of(report));
    result["sound"] = report.sound();
    // Indent -1 keeps it on one line; invalid UTF-8 becomes U+FFFD, where the default handler
    // would throw.
    return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvane::web
