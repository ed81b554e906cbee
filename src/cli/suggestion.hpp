// SPDX-License-Identifier: MIT
// The word a user most likely meant, for the hint after an unknown command or option.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tolvane {

// Edits (an insertion, a deletion, a change, or two neighbours swapped) that turn one word
// into the other, letter case ignored: "pakc" is one from "pack".
std::size_t edit_distance(std::string_view from, std::string_view to);

// The one candidate nearest to word, when it is a slip away: at most one edit for words of
// up to four letters, two for longer ones. None when two candidates are as near.
std::optional<std::string_view> nearest_word(std::string_view word,
                                             std::span<const std::string_view> candidates);

}  // namespace tolvane
