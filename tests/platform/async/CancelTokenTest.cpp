// Callbacks, registrations, linking and cancel-after of CancelSource/CancelToken.
#include "AsyncTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/Await.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace Platform::Async;
using namespace std::chrono_literals;
using Platform::Async::Testing::CancelledBy;
using Velmorant::Tests::Support::IsReadyWithin;
using Velmorant::Tests::Support::WaitUntil;

namespace {
// The code under test has reached its wait on the virtual clock.
[[nodiscard]] bool DelaysPending(const ManualClock& clock, std::size_t count) {
    return WaitUntil([&] { return clock.PendingCount() >= count; });
}
}  // namespace

TEST(CancelToken, DefaultTokenNeverFiresAndRegistersNothing) {
    CancelToken token;
    EXPECT_FALSE(token.CanBeCancelled());
    EXPECT_FALSE(token.IsCancellationRequested());
    bool ran = false;
    auto registration = token.Register([&] { ran = true; });
    EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
    EXPECT_FALSE(ran);
}

TEST(CancelToken, CallbacksRunOnceAndLateRegistrationsRunAtOnce) {
    CancelSource source;
    int first = 0;
    int removed = 0;
    auto keep = source.Token().Register([&] { ++first; });
    auto gone = source.Token().Register([&] { ++removed; });
    gone.Reset();
    source.Cancel();
    source.Cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);

    int late = 0;
    auto lateRegistration = source.Token().Register([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(CancelledBy([&] { source.Token().ThrowIfCancellationRequested(); }, source.Token()));
}

TEST(CancelToken, ResetWaitsForACallbackRunningOnAnotherThread) {
    CancelSource source;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> callbackFinished{false};
    auto registration = source.Token().Register([&] {
        entered.set_value();
        release.get_future().wait();
        callbackFinished = true;
    });
    std::thread canceller([&] { source.Cancel(); });
    ASSERT_TRUE(IsReadyWithin(entered.get_future())) << "the callback never ran";
    bool finishedWhenResetReturned = false;
    std::thread resetter([&] {
        registration.Reset();
        finishedWhenResetReturned = callbackFinished.load();
    });
    release.set_value();
    resetter.join();
    canceller.join();
    EXPECT_TRUE(finishedWhenResetReturned);
}

TEST(CancelToken, CallbackMayResetItsOwnRegistration) {
    CancelSource source;
    CancelRegistration registration;
    registration = source.Token().Register([&] { registration.Reset(); });
    source.Cancel();
    SUCCEED();
}

TEST(CancelToken, ConcurrentRegistrationsAgainstCancelRunEachKeptCallbackExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        CancelSource source;
        constexpr int Threads = 4;
        constexpr int PerThread = 200;
        std::vector<std::atomic<int>> runs(Threads * PerThread);
        std::vector<std::vector<CancelRegistration>> kept(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    auto& counter = runs[t * PerThread + i];
                    auto registration = source.Token().Register([&counter] { ++counter; });
                    if (i % 2 == 0) {
                        registration.Reset();
                    } else {
                        kept[t].push_back(std::move(registration));
                    }
                    if (t == 0 && i == PerThread / 2) {
                        source.Cancel();
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int i = 0; i < Threads * PerThread; ++i) {
            EXPECT_LE(runs[i].load(), 1);
            if (i % PerThread % 2 == 1) {
                EXPECT_EQ(runs[i].load(), 1) << "kept registration " << i << " never ran";
            }
        }
    }
}

TEST(CancelSource, LinkedSourceFollowsAnyParentButNotTheOtherWay) {
    struct Case {
        const char* name;
        int parentToCancel;  // -1: cancel the linked source itself
        bool expectParent0;
        bool expectLinked;
    };
    const Case cases[] = {
        {"first parent", 0, true, true},
        {"second parent", 1, false, true},
        {"linked itself", -1, false, true},
    };
    for (const auto& c : cases) {
        CancelSource parent0;
        CancelSource parent1;
        auto linked = CancelSource::CreateLinked({parent0.Token(), parent1.Token()});
        if (c.parentToCancel == 0) {
            parent0.Cancel();
        } else if (c.parentToCancel == 1) {
            parent1.Cancel();
        } else {
            linked.Cancel();
        }
        EXPECT_EQ(parent0.IsCancellationRequested(), c.expectParent0) << c.name;
        EXPECT_EQ(linked.IsCancellationRequested(), c.expectLinked) << c.name;
    }
}

TEST(CancelSource, LinkedToAFiredParentStartsCancelled) {
    CancelSource parent;
    parent.Cancel();
    auto linked = CancelSource::CreateLinked({parent.Token()});
    EXPECT_TRUE(linked.Token().IsCancellationRequested());
}

TEST(CancelSource, DestroyedLinkedSourceLeavesNothingBehindInItsParent) {
    CancelSource parent;
    for (int i = 0; i < 100; ++i) {
        auto linked = CancelSource::CreateLinked({parent.Token()});
    }
    // Under ASan a dangling link would be a use after free here.
    parent.Cancel();
    SUCCEED();
}

TEST(CancelSource, CancelAfterFiresAtTheDelayInVirtualTime) {
    ManualClock clock;
    CancelSource source;
    std::promise<void> fired;
    auto registration = source.Token().Register([&] { fired.set_value(); });
    source.CancelAfter(30s, clock);
    ASSERT_TRUE(DelaysPending(clock, 1)) << "CancelAfter started no delay";
    clock.Advance(29s);
    EXPECT_FALSE(source.IsCancellationRequested());
    clock.Advance(1s);
    ASSERT_TRUE(IsReadyWithin(fired.get_future())) << "the delay came due but the source did not fire";
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancelSource, ALaterCancelAfterReplacesThePendingOne) {
    ManualClock clock;
    CancelSource source;
    std::promise<void> fired;
    auto registration = source.Token().Register([&] { fired.set_value(); });
    source.CancelAfter(5s, clock);
    source.CancelAfter(90s, clock);
    clock.Advance(5s);
    EXPECT_FALSE(source.IsCancellationRequested());
    clock.Advance(85s);
    ASSERT_TRUE(IsReadyWithin(fired.get_future())) << "the delay came due but the source did not fire";
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancelSource, DestroyedSourceStopsItsTimer) {
    ManualClock clock;
    {
        CancelSource source;
        source.CancelAfter(30min, clock);
        ASSERT_TRUE(DelaysPending(clock, 1)) << "CancelAfter started no delay";
    }
    EXPECT_TRUE(WaitUntil([&] { return clock.PendingCount() == 0; }))
        << "the destroyed source's delay is still pending";
    // Nothing may fire into the destroyed source now (AddressSanitizer watches).
    clock.Advance(31min);
}

TEST(CancelSource, CallerTellsItsOwnDeadlineFromTheStoppingSignal) {
    struct Case {
        const char* name;
        bool stopFirst;
        const char* expected;
    };
    const Case cases[] = {{"deadline passes", false, "deadline"}, {"daemon stops", true, "stopping"}};
    for (const auto& c : cases) {
        ManualClock clock;
        CancelSource stopping;
        auto deadline = CancelSource::CreateLinked({stopping.Token()});
        std::promise<void> fired;
        auto registration = deadline.Token().Register([&] { fired.set_value(); });
        deadline.CancelAfter(5s, clock);
        if (c.stopFirst) {
            stopping.Cancel();
        } else {
            clock.Advance(5s);
        }
        ASSERT_TRUE(IsReadyWithin(fired.get_future())) << c.name << ": the linked source did not fire";
        const char* outcome = stopping.IsCancellationRequested() ? "stopping" : "deadline";
        EXPECT_STREQ(outcome, c.expected) << c.name;
    }
}
