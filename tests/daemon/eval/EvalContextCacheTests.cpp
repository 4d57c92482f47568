// The evaluation context cache in virtual time: idle expiry on read, refresh on every hit, the
// five-minute sweep, removal and hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "platform/async/ManualClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/Await.hpp"
#include "velmorant-daemon/Services/Eval/EvalContextCache.hpp"

using namespace std::chrono_literals;
using Velmorant::Cli::Core::Eval::EvalService;
using Velmorant::Cli::Daemon::Services::EvalContextCache;

namespace {

// Made before the shared pool and so destroyed after it has joined: a sweep that a tick resumed
// may still read the clock after its test body has returned.
Platform::Async::ManualClock& Clock() {
    static Platform::Async::ManualClock clock;
    return clock;
}

EvalService::Context MakeContext(std::string runId) {
    auto context = std::make_shared<EvalService::EvalContext>();
    context->EvalRunId = std::move(runId);
    return context;
}

}  // namespace

TEST(EvalContextCache, AReadAfterThirtyIdleMinutesFindsNothingButRegularReadsKeepItAlive) {
    auto& clock = Clock();
    EvalContextCache cache(Platform::Async::SharedExecutor(), clock);
    const auto kept = MakeContext("kept");
    cache.Put("kept", kept);
    cache.Put("idle", MakeContext("idle"));
    for (int i = 0; i < 6; ++i) {
        clock.Advance(20min);
        EXPECT_EQ(cache.Get("kept"), kept) << "after " << (i + 1) * 20 << " minutes";
    }
    EXPECT_EQ(cache.Get("idle"), nullptr);
    EXPECT_EQ(cache.Get("Kept"), nullptr) << "run ids compare exactly";
    clock.Advance(31min);
    EXPECT_EQ(cache.Get("kept"), nullptr);
    EXPECT_EQ(cache.Count(), 0U);
}

TEST(EvalContextCache, PutReplacesAndRemoveDrops) {
    auto& clock = Clock();
    EvalContextCache cache(Platform::Async::SharedExecutor(), clock);
    const auto second = MakeContext("b");
    cache.Put("run", MakeContext("a"));
    cache.Put("run", second);
    EXPECT_EQ(cache.Get("run"), second);
    EXPECT_TRUE(cache.Remove("run"));
    EXPECT_FALSE(cache.Remove("run"));
    EXPECT_EQ(cache.Get("run"), nullptr);
}

TEST(EvalContextCache, TakeHandsTheContextOverOnceAndNeverAnIdleOne) {
    auto& clock = Clock();
    EvalContextCache cache(Platform::Async::SharedExecutor(), clock);
    const auto context = MakeContext("run");
    cache.Put("run", context);
    EXPECT_EQ(cache.Take("run"), context);
    EXPECT_EQ(cache.Take("run"), nullptr);
    EXPECT_EQ(cache.Get("run"), nullptr);

    cache.Put("idle", MakeContext("idle"));
    clock.Advance(31min);
    EXPECT_EQ(cache.Take("idle"), nullptr);
    EXPECT_EQ(cache.Count(), 0U);
}

TEST(EvalContextCache, TheSweepDropsIdleEntriesEveryFiveMinutes) {
    auto& clock = Clock();
    EvalContextCache cache(Platform::Async::SharedExecutor(), clock);
    cache.Put("old", MakeContext("old"));
    clock.Advance(10min);
    cache.Put("new", MakeContext("new"));
    clock.WaitForPending(1);
    clock.Advance(25min);  // 35 minutes: "old" is idle too long, "new" is not
    (void)Velmorant::Tests::Support::WaitUntil([&] { return cache.Count() == 1; }, 5s, 10ms);
    EXPECT_EQ(cache.Count(), 1U);
    EXPECT_NE(cache.Get("new"), nullptr);
    cache.Dispose();
    EXPECT_EQ(cache.Sweep(), 0U);
}
