// SPDX-License-Identifier: MIT
#include "jobs/memory_budget.hpp"

#include <algorithm>

namespace tolvane {

std::uint64_t MemoryBudget::take(std::uint64_t least, std::uint64_t most) {
    most = std::max(least, most);
    Held held(mutex_);
    // Testing held_ >= total_ first keeps total_ - held_ from wrapping, since a lone job may hold
    // more than the total.
    while (held_ > 0 && (held_ >= total_ || least > total_ - held_)) {
        changed_.wait(mutex_);
    }
    const std::uint64_t taken = held_ == 0 ? most : std::max(least, std::min(most, total_ - held_));
    held_ += taken;
    return taken;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    Held held(mutex_);
    held_ -= std::min(held_, bytes);
    changed_.notify_all();
}

std::uint64_t MemoryBudget::held() {
    Held held(mutex_);
    return held_;
}

}  // namespace tolvane
