// SPDX-License-Identifier: MIT
#include "cli/suggestion.hpp"

#include <algorithm>
#include <vector>

#include "cli/ascii_case.hpp"

namespace tolvane {

// Measures how far apart two words are and picks the candidate closest to a mistyped one.
// edit_distance fills a table row by row, where row[j] is the cost of turning the first i letters
// of one word into the first j of the other; nearest_word calls it per candidate and keeps the
// lowest.
std::size_t edit_distance(std::string_view from, std::string_view to) {
    const std::string a = ascii_lower(from);
    const std::string b = ascii_lower(to);
    // Three rows of the table: two back are needed for a swap of neighbours.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        last[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            // For "pakc" and "pack" the last two letters are crossed, so the cost is that of "pa"
            // against "pa", 0, plus 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        before.swap(last);
        // The oldest row becomes scratch space, overwritten next round.
        last.swap(row);
    }
    return last[b.size()];
}

std::optional<std::string_view> nearest_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    std::optional<std::string_view> nearest;
    // One above the limit, so a candidate further away is never taken.
    std::size_t best = allowed + 1;
    bool tied = false;
    for (std::string_view candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        if (distance < best) {
            best = distance;
            nearest = candidate;
            tied = false;
        } else if (distance == best) {
            tied = true;
        }
    }
    if (tied || best == 0) {
        return std::nullopt;
    }
    return nearest;
}

}  // namespace tolvane
