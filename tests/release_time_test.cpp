// SPDX-License-Identifier: MIT
#include "format/release_time.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ReleaseTime, TextRoundTrips) {
    // The dates include the leap day of 2024 and the years 0001 and 9999, the lowest and highest
    // that four digits can write from year one.
    for (const char* text : {"2026-12-18T09:05:59", "2024-02-29T00:00:00", "0001-01-01T23:59:59",
                             "9999-12-31T00:00:00", "1999-06-30T12:30:45"}) {
        const auto time = parse_release_time(text);
        ASSERT_TRUE(time) << text;
        EXPECT_EQ(format_release_time(*time), text);
    }
    // A round trip would still pass if parser and formatter swapped the same two fields; six
    // different values pin each field to its place.
    EXPECT_EQ(parse_release_time("2026-12-18T09:05:59"), (ReleaseTime{2026, 12, 18, 9, 5, 59}));
}

TEST(ReleaseTime, RefusesWhatIsNoDateAndTime) {
    // Some of these keep the right length of 19 characters, such as "20261-12-18T09:05:5" and
    // "+026-12-18T09:05:59", so a length check alone cannot refuse them. Second 60 is refused even
    // at 23:59, where a leap second could fall.
    for (const char* text :
         {"", "2026-12-18", "2026-12-18 09:05:59", "2026-12-18T09:05:59Z", "2026-1-18T09:05:59",
          "20261-12-18T09:05:5", "+026-12-18T09:05:59", "2023-02-29T00:00:00",
          "2026-04-31T00:00:00", "2026-13-01T00:00:00", "2026-00-10T00:00:00",
          "2026-12-00T00:00:00", "2026-12-18T24:00:00", "2026-12-18T23:60:00",
          "2026-12-18T23:59:60", "2026-12-18T-1:00:00", "2026-12-18t09:05:59"}) {
        EXPECT_EQ(parse_release_time(text), std::nullopt) << text;
    }
}

TEST(ReleaseTime, FromSourceDateEpochInUtc) {
    // 951782400 is day 11016 after the epoch, 29 February 2000: a century year that divides by 400
    // keeps its leap day.
    const struct {
        const char* seconds;
        const char* text;
    } cases[] = {{"0", "1970-01-01T00:00:00"},
                 {"1700000000", "2023-11-14T22:13:20"},
                 {"951782400", "2000-02-29T00:00:00"},
                 {"253402300799", "9999-12-31T23:59:59"}};
    for (const auto& c : cases) {
        const auto time = release_time_from_epoch(c.seconds);
        ASSERT_TRUE(time) << c.seconds;
        EXPECT_EQ(format_release_time(*time), c.text);
    }
    // 253402300800 is one second past the last accepted value, and the twenty nines overflow 64
    // bits.
    for (const char* seconds :
         {"", "-1", "1.5", " 1", "1e3", "0x10", "253402300800", "99999999999999999999"}) {
        EXPECT_EQ(release_time_from_epoch(seconds), std::nullopt) << seconds;
    }
}

}  // namespace
}  // namespace tolvane
