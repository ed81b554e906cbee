// SPDX-License-Identifier: MIT
// The packing time as text and from SOURCE_DATE_EPOCH, as the public calls of
// tolvane/release_time.hpp give it (format_release_time, parse_release_time,
// read_release_time, release_time_from_epoch, in that order).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/release_time.hpp"

namespace tolvane {

std::string release_time_text(const ReleaseTime& time);
std::optional<ReleaseTime> parsed_release_time(std::string_view text);
std::expected<ReleaseTime, std::string> release_time_or_refusal(std::string_view text);
std::optional<ReleaseTime> release_time_at_epoch(std::string_view seconds);

}  // namespace tolvane
