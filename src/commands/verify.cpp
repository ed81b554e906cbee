// verify's options: the images, checked several at a time by the library's verify() and
// reported in the order given.
#include "commands/verify.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "jobs/threads.hpp"

namespace tolvane {
namespace {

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

}  // namespace tolvane
