// SPDX-License-Identifier: MIT
// The edit distance and the nearest word behind the hints for mistyped commands and options.
#include "cli/suggestion.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvane {
namespace {

TEST(Suggestion, EditDistanceCountsEachKindOfSlipOnce) {
    struct Case {
        std::string_view from, to;
        std::size_t distance;
    };
    const Case cases[] = {
        {"pack", "pack", 0},    {"PACK", "pack", 0},
        {"pakc", "pack", 1},  // a swap
        {"pck", "pack", 1},     {"packk", "pack", 1},
        {"pick", "pack", 1},    {"unpak", "unpack", 1},
        {"vrfiy", "verify", 2}, {"", "info", 4},
        {"info", "", 4},        {"build", "info", 5},
        {"abcd", "badc", 2},    {"update-image", "update_image", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edit_distance(c.from, c.to), c.distance) << c.from << " -> " << c.to;
        EXPECT_EQ(edit_distance(c.to, c.from), c.distance) << c.to << " -> " << c.from;
    }
}

TEST(Suggestion, NearestWordOnlyWhenOneIsASlipAway) {
    constexpr std::string_view COMMANDS[] = {"pack",    "unpack", "repack",
                                             "extract", "info",   "verify"};
    struct Case {
        std::string_view word;
        std::string_view meant;  // "" for none
    };
    const Case cases[] = {
        {"pakc", "pack"},    {"Pakc", "pack"},       {"unpakc", "unpack"},
        {"repak", "repack"}, {"extarct", "extract"}, {"inf", "info"},
        {"verfy", "verify"}, {"vrfiy", "verify"},    {"pa", ""},
        {"pk", ""},          {"build", ""},          {"x", ""},
        {"pack", ""},  // a command itself needs no hint
    };
    for (const Case& c : cases) {
        const auto meant = nearest_word(c.word, COMMANDS);
        EXPECT_EQ(meant.value_or(""), c.meant) << c.word;
    }
    // As near to two candidates: no guess.
    constexpr std::string_view TWO[] = {"cat", "car"};
    EXPECT_FALSE(nearest_word("ca", TWO).has_value());
}

}  // namespace
}  // namespace tolvane
