// SPDX-License-Identifier: MIT
// The budget that decoders draw from: a share waits until it fits beside the others, one
// share always goes ahead however large, and a share taken alone gets all it asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jobs/memory_budget.hpp"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ASharePassesAloneGetsItsMostAndBesideOthersWhatFits) {
    MemoryBudget budget(100);
    {
        MemoryGrant alone(budget, 10, 500);
        EXPECT_EQ(alone.bytes(), 500u);  // nothing else held: all it asks
    }
    EXPECT_EQ(budget.held(), 0u);
    MemoryGrant first(budget, 30, 30);
    MemoryGrant second(budget, 20, 500);
    EXPECT_EQ(second.bytes(), 70u);  // beside another: what is left
    EXPECT_EQ(budget.held(), 100u);
    second.release();
    EXPECT_EQ(budget.held(), 30u);
}

TEST(MemoryBudget, AShareThatDoesNotFitWaitsUntilRoomIsGivenBack) {
    MemoryBudget budget(100);
    auto first = std::make_unique<MemoryGrant>(budget, 60, 60);
    std::atomic<bool> taken = false;
    std::thread waiting([&] {
        MemoryGrant second(budget, 60, 60);
        taken = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken);  // 60 beside 60 exceeds 100
    first.reset();
    waiting.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, OneShareAlwaysRunsHoweverLarge) {
    MemoryBudget budget(100);
    MemoryGrant large(budget, 5000, 5000);
    EXPECT_EQ(large.bytes(), 5000u);
    std::atomic<bool> taken = false;
    std::thread waiting([&] {
        MemoryGrant small(budget, 1, 1);
        taken = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken);  // nothing fits beside a share over the total
    large.release();
    waiting.join();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace tolvane::test
