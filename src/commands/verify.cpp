// verify: checks many update images at once, one job per image on several threads, and
// reports each on one line in the order given, as soon as it and all before it are done.
#include "commands/verify.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "cli/output.hpp"
#include "commands/image_check.hpp"
#include "jobs/ordered_jobs.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

enum class Verdict { ok, mismatch, unchecked, not_an_image, unreadable };
constexpr std::size_t VERDICTS = 5;

struct Checked {
    Verdict verdict;
    std::string line;
};

Verdict verdict_of(const ImageReport& report) {
    if (!report.well_formed) {
        return Verdict::not_an_image;
    }
    switch (report.md5) {
        case DigestCheck::ok:
            return Verdict::ok;
        case DigestCheck::mismatch:
            return Verdict::mismatch;
        case DigestCheck::unchecked:
            break;
    }
    return Verdict::unchecked;
}

std::string text_line(const std::string& path, const ImageReport& report) {
    if (!report.well_formed) {
        return path + ": not an update image: " + problems_text(report);
    }
    return path + ": " + digest_text(report.md5);
}

Checked check(const std::string& path, bool json) {
    const auto report = check_image_at(path, nullptr);
    if (!report) {
        return {Verdict::unreadable, json ? report_json(unreadable_report(path, report.error()), -1)
                                          : path + ": " + unreadable_reason(report.error())};
    }
    return {verdict_of(*report), json ? report_json(*report, -1) : text_line(path, *report)};
}

std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string summary_line(const std::array<std::size_t, VERDICTS>& counts, std::size_t images) {
    const auto of = [&](Verdict verdict) { return counts[static_cast<std::size_t>(verdict)]; };
    return counted(images, "image", "images") + ": " + std::to_string(of(Verdict::ok)) + " ok, " +
           std::to_string(of(Verdict::mismatch)) + " mismatch, " +
           std::to_string(of(Verdict::unchecked)) + " unchecked, " +
           counted(of(Verdict::not_an_image), "not an update image", "not update images") + ", " +
           std::to_string(of(Verdict::unreadable)) + " unreadable";
}

// A count of at least 1, in decimal digits only.
std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<VerifyOptions, std::string> verify_options(const ParsedOptions& parsed) {
    if (parsed.positionals.empty()) {
        return std::unexpected("the following arguments are required: IMAGE");
    }
    if (std::ranges::count(parsed.positionals, "-") > 1) {
        return std::unexpected("argument IMAGE: - may be given only once");
    }
    VerifyOptions options;
    options.images = parsed.positionals;
    options.json = parsed.has("json");
    options.jobs = usable_processors();
    if (const auto& given = parsed["jobs"]) {
        const auto jobs = parse_jobs(*given);
        if (!jobs) {
            return std::unexpected("argument --jobs: invalid count '" + *given +
                                   "': expected a whole number from 1");
        }
        options.jobs = *jobs;
    }
    return options;
}

Outcome run_verify(const VerifyOptions& options) {
    std::array<std::size_t, VERDICTS> counts{};
    run_in_order<Checked>(
        options.images.size(), options.jobs,
        [&](std::size_t index) { return check(options.images[index], options.json); },
        [&](std::size_t, Checked checked) {
            ++counts[static_cast<std::size_t>(checked.verdict)];
            say(checked.line);
        });
    if (!options.json) {
        say(summary_line(counts, options.images.size()));
    }
    const auto of = [&](Verdict verdict) { return counts[static_cast<std::size_t>(verdict)]; };
    if (of(Verdict::mismatch) + of(Verdict::not_an_image) + of(Verdict::unreadable) > 0) {
        return failure("");
    }
    return {};
}

}  // namespace tolvane
