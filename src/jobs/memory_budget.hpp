// SPDX-License-Identifier: MIT
// Memory that several jobs draw from, such as the decoders of verify's images: a job waits
// until what it needs fits beside what the others hold, and one job always runs, however much
// it needs. A job that runs alone gets all it asks for; beside others, only what fits. So the
// memory held is at most the total, or one job's share while it runs alone.
#pragma once

#include <cstdint>

#include "jobs/threads.hpp"

namespace tolvane {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t total) : total_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Waits until least fits beside what is held, or nothing is held, then takes most when
    // nothing else is held and otherwise as much of it as fits (at least least); returns what
    // it took.
    std::uint64_t take(std::uint64_t least, std::uint64_t most);
    void give_back(std::uint64_t bytes);

    std::uint64_t total() const { return total_; }
    std::uint64_t held();

  private:
    const std::uint64_t total_;
    Mutex mutex_;
    Signal changed_;
    std::uint64_t held_ = 0;
};

// A share of a budget, given back when it goes away.
class MemoryGrant {
  public:
    MemoryGrant() = default;
    MemoryGrant(MemoryBudget& budget, std::uint64_t least, std::uint64_t most)
        : budget_(&budget), bytes_(budget.take(least, most)) {}
    MemoryGrant(MemoryGrant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.budget_ = nullptr;
    }
    MemoryGrant& operator=(MemoryGrant&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            other.budget_ = nullptr;
        }
        return *this;
    }
    MemoryGrant(const MemoryGrant&) = delete;
    MemoryGrant& operator=(const MemoryGrant&) = delete;
    ~MemoryGrant() { release(); }

    std::uint64_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }
    void release() {
        if (budget_ != nullptr) {
            budget_->give_back(bytes_);
            budget_ = nullptr;
        }
    }

  private:
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace tolvane
