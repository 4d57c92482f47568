// The retry delays of the loops that use Backoff, as tables of expected sequences.
#include "platform/async/Backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

using namespace Platform::Async;
using namespace std::chrono_literals;
using Duration = Backoff::Duration;

TEST(Backoff, SequencesOfTheRetryLoops) {
    struct Case {
        const char* name;
        Backoff backoff;
        std::vector<Duration> expected;
    };
    Case cases[] = {
        {"event sender: 1 s doubling to 30 s", Backoff::Doubling(1s, 30s), {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        {"HTTP retry: 250 ms doubling to 4 s", Backoff::Doubling(250ms, 4s),
         {250ms, 500ms, 1s, 2s, 4s, 4s}},
        {"hub reconnect table, last repeats", Backoff::Table({1s, 2s, 5s, 10s, 30s}), {1s, 2s, 5s, 10s, 30s, 30s, 30s}},
        {"cap equal to the first delay", Backoff::Doubling(3s, 3s), {3s, 3s, 3s}},
    };
    for (auto& c : cases) {
        std::vector<Duration> seen;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(c.backoff.DelayFor(i), c.expected[i]) << c.name << " retry " << i;
            seen.push_back(c.backoff.Next());
        }
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(c.backoff.Attempts(), c.expected.size()) << c.name;
        c.backoff.Reset();
        EXPECT_EQ(c.backoff.Attempts(), 0u) << c.name;
        EXPECT_EQ(c.backoff.Next(), c.expected.front()) << c.name << " after Reset";
    }
}

TEST(Backoff, FarRetriesStayAtTheCapWithoutOverflowing) {
    auto backoff = Backoff::Doubling(1ns, std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365)));
    EXPECT_EQ(backoff.DelayFor(10'000), std::chrono::hours(24 * 365));
    EXPECT_EQ(Backoff::Table({1s}).DelayFor(1'000'000), 1s);
}

TEST(Backoff, RefusesPoliciesThatCannotWait) {
    EXPECT_THROW(Backoff::Doubling(0s, 1s), std::invalid_argument);
    EXPECT_THROW(Backoff::Doubling(2s, 1s), std::invalid_argument);
    EXPECT_THROW(Backoff::Table({}), std::invalid_argument);
}
