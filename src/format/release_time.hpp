// SPDX-License-Identifier: MIT
// The packing time as text (YYYY-MM-DDTHH:MM:SS, the form info shows and pack accepts) and
// from a count of seconds since 1970 in UTC (the reproducible-builds SOURCE_DATE_EPOCH).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "format/update_head.hpp"

namespace tolvane {

// Zero-padded calendar fields, as stored; no time zone.
std::string format_release_time(const ReleaseTime& time);

// Exactly YYYY-MM-DDTHH:MM:SS with a real date: month 1-12, a day the month has, hour 0-23,
// minute and second 0-59.
std::optional<ReleaseTime> parse_release_time(std::string_view text);

// The time text gives, or the line that refuses it wherever a time is given (--release_time,
// the C interface, the page): "invalid time 'TEXT': expected YYYY-MM-DDTHH:MM:SS".
std::expected<ReleaseTime, std::string> read_release_time(std::string_view text);

// A decimal count of seconds since 1970-01-01T00:00:00 UTC, up to the end of year 9999.
std::optional<ReleaseTime> release_time_from_epoch(std::string_view seconds);

}  // namespace tolvane
