// SPDX-License-Identifier: MIT
#include "format/release_time.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace tolvane {
namespace {

// Converts the packing time between its six numbers, a fixed text of 19 characters and a count of
// seconds since 1970. Parsing checks the separators, then the digits, then the calendar, and
// release_time_or_refusal only adds a message to that result. The epoch path uses calendar
// arithmetic in UTC, so the host's time zone plays no part.
std::optional<unsigned> digits(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The empty text needs its own test, since the search finds no wrong character in it.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Nothing is range-checked: month 13 is printed as 13, and a year above 9999 takes five digits,
// which parsed_release_time then refuses by length.
std::string release_time_text(const ReleaseTime& time) {
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{time.year},
                  unsigned{time.month}, unsigned{time.day}, unsigned{time.hour},
                  unsigned{time.minute}, unsigned{time.second});
    return text;
}

std::optional<ReleaseTime> parsed_release_time(std::string_view text) {
    // The length is tested first, which keeps the indexing behind it inside the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                       text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    unsigned values[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!all_digits(fields[i])) {
            return std::nullopt;
        }
        // digits cannot come back empty here: the field holds two or four decimal digits, which
        // fit an unsigned.
        values[i] = *digits(fields[i]);
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(values[0])),
                                           std::chrono::month(values[1]),
                                           std::chrono::day(values[2])};
    // ok() knows the month lengths and leap years, so 2023-02-29 is refused. Second 60 is refused
    // too.
    if (!date.ok() || values[3] > 23 || values[4] > 59 || values[5] > 59) {
        return std::nullopt;
    }
    return ReleaseTime{static_cast<std::uint16_t>(values[0]), static_cast<std::uint8_t>(values[1]),
                       static_cast<std::uint8_t>(values[2]),  static_cast<std::uint8_t>(values[3]),
                       static_cast<std::uint8_t>(values[4]),  static_cast<std::uint8_t>(values[5])};
}

std::expected<ReleaseTime, std::string> release_time_or_refusal(std::string_view text) {
    if (auto time = parsed_release_time(text)) {
        return *time;
    }
    return std::unexpected("invalid time '" + std::string(text) +
                           "': expected YYYY-MM-DDTHH:MM:SS");
}

std::optional<ReleaseTime> release_time_at_epoch(std::string_view seconds) {
    // 9999-12-31T23:59:59 UTC: four-digit years, so the time can be given back to pack.
    constexpr std::uint64_t LAST = 253402300799;
    // Twelve digits stay far below the 64-bit limit, so the conversion below cannot overflow and
    // its result needs no check. Leading zeros count towards the twelve.
    if (!all_digits(seconds) || seconds.size() > 12) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    std::from_chars(seconds.data(), seconds.data() + seconds.size(), count);
    if (count > LAST) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const sys_seconds instant{std::chrono::seconds(static_cast<std::int64_t>(count))};
    // Splits the count into whole days and the rest: 86461 gives 1970-01-02 and 61 seconds, hence
    // 00:01:01.
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return ReleaseTime{static_cast<std::uint16_t>(static_cast<int>(date.year())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(date.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(date.day())),
                       static_cast<std::uint8_t>(time.hours().count()),
                       static_cast<std::uint8_t>(time.minutes().count()),
                       static_cast<std::uint8_t>(time.seconds().count())};
}

}  // namespace tolvane
