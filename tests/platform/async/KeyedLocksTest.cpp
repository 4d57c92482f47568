// KeyedLocks: one entry per key while held, gone once the last holder lets go.
#include "platform/async/KeyedLocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Platform::Async::KeyedLocks;

TEST(KeyedLocks, HoldersOfOneKeyShareItsEntryUntilTheLastLetsGo) {
    KeyedLocks<int> table;
    {
        auto first = table.For("a");
        auto again = table.For("a");
        auto other = table.For("b");
        *first = 7;
        EXPECT_EQ(*again, 7);
        EXPECT_EQ(*other, 0);
        EXPECT_EQ(table.Size(), 2u);
        {
            auto moved = std::move(other);
            EXPECT_EQ(table.Size(), 2u);
        }
        EXPECT_EQ(table.Size(), 1u);
    }
    EXPECT_EQ(table.Size(), 0u);
    // A key taken again after its release starts from a fresh entry.
    EXPECT_EQ(*table.For("a"), 0);
}

TEST(KeyedLocks, ThreadsOnOneKeyAreSerialisedAndNothingIsLeftBehind) {
    KeyedLocks<std::mutex> table;
    const std::vector<std::string> keys{"x", "y", "z"};
    // Outside the table: two entries for one held key would let two threads in at once.
    std::map<std::string, std::atomic<int>> inside;
    for (const auto& key : keys) inside[key] = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto& key = keys[static_cast<std::size_t>(t + i) % keys.size()];
                auto lock = table.For(key);
                std::lock_guard guard(*lock);
                if (inside[key].fetch_add(1) != 0) ++overlaps;
                inside[key].fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(table.Size(), 0u);
}
