// SPDX-License-Identifier: MIT
// The packing time an update image records: calendar fields as the clock showed them, no time
// zone. As text it is YYYY-MM-DDTHH:MM:SS, the form info shows and pack accepts; a
// reproducible build gives it as SOURCE_DATE_EPOCH, seconds since 1970 in UTC.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

struct ReleaseTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    friend bool operator==(const ReleaseTime&, const ReleaseTime&) = default;
};

// Zero-padded calendar fields, as stored: "2024-01-02T03:04:05".
TOLVANE_API std::string format_release_time(const ReleaseTime& time);

// Exactly YYYY-MM-DDTHH:MM:SS with a real date: month 1-12, a day the month has, hour 0-23,
// minute and second 0-59.
TOLVANE_API std::optional<ReleaseTime> parse_release_time(std::string_view text);

// The time text gives, or the line that refuses it wherever a time is given (the command
// line's --release_time, the C interface, the web page):
// "invalid time 'TEXT': expected YYYY-MM-DDTHH:MM:SS".
TOLVANE_API std::expected<ReleaseTime, std::string> read_release_time(std::string_view text);

// A decimal count of seconds since 1970-01-01T00:00:00 UTC, up to the end of year 9999: the
// value of SOURCE_DATE_EPOCH. The library reads no environment variable; a program that
// honours it passes the time on.
TOLVANE_API std::optional<ReleaseTime> release_time_from_epoch(std::string_view seconds);

}  // namespace tolvane
