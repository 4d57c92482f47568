// The retry delays of the loops that use Backoff, as tables of expected sequences, and the one
// retry loop that waits them.
#include "AsyncTestSupport.hpp"

#include "platform/async/Backoff.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/Retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>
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
        {"HTTP retry: 250 ms doubling to 4 s", Backoff::Doubling(250ms, 4s), {250ms, 500ms, 1s, 2s, 4s, 4s}},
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

TEST(RetryAsync, WaitsEachDelayBetweenFailuresAndEndsOnSuccessAGiveUpOrTheToken) {
    using Testing::Start;
    ManualClock clock;
    std::atomic<int> tries{0};
    std::vector<std::pair<Duration, std::size_t>> failures;
    auto failsTwice = [&]() -> boost::asio::awaitable<int> {
        if (++tries <= 2) throw std::runtime_error("not yet");
        co_return 42;
    };
    auto record = [&](std::exception_ptr, Duration delay, std::size_t attempts) -> boost::asio::awaitable<void> {
        failures.emplace_back(delay, attempts);
        co_return;
    };
    auto succeeded = Start(RetryAsync(Backoff::Table({1s, 5s}), failsTwice, record, clock, {}));
    clock.WaitForPending(1);
    clock.Advance(999ms);
    EXPECT_EQ(tries.load(), 1);
    clock.Advance(1ms);
    clock.WaitForPending(1);
    clock.Advance(5s);
    EXPECT_EQ(succeeded.get(), 42);
    EXPECT_EQ(failures, (std::vector<std::pair<Duration, std::size_t>>{{1s, 1}, {5s, 2}}));

    // The handler's error ends the loop at once, with no wait.
    tries = 0;
    auto alwaysFails = [&]() -> boost::asio::awaitable<void> {
        ++tries;
        throw std::invalid_argument("bad request");
        co_return;
    };
    auto givesUpAtTheSecond = [&](std::exception_ptr error, Duration,
                                  std::size_t attempts) -> boost::asio::awaitable<void> {
        if (attempts == 2) std::rethrow_exception(error);
        co_return;
    };
    auto gaveUp = Start(RetryAsync(Backoff::Doubling(1s, 1s), alwaysFails, givesUpAtTheSecond, clock, {}));
    clock.WaitForPending(1);
    clock.Advance(1s);
    EXPECT_THROW(gaveUp.get(), std::invalid_argument);
    EXPECT_EQ(tries.load(), 2);
    EXPECT_EQ(clock.PendingCount(), 0u);

    // A stop during a wait ends it as cancelled by that token.
    CancelSource stop;
    auto stopped = Start(RetryAsync(Backoff::Doubling(1s, 1s), alwaysFails, record, clock, stop.Token()));
    clock.WaitForPending(1);
    stop.Cancel();
    EXPECT_TRUE(Testing::CancelledBy([&] { stopped.get(); }, stop.Token()));
}
