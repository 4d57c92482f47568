// The one-shot result: set once from any thread, awaited by several coroutines, cancellable.
#include "AsyncTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/OperationCancelledException.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
using namespace std::chrono_literals;

TEST(OneShot, EveryWaiterGetsTheValueSetFromAnotherThreadAndLaterSetsAreIgnored) {
    OneShot<std::string> result;
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.push_back(Start(result.WaitAsync()));
    }
    bool first = false;
    bool second = true;
    std::thread setter([&] {
        first = result.SetValue("answer");
        second = result.SetValue("late");
    });
    setter.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(result.SetException(std::make_exception_ptr(std::runtime_error("later still"))));
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.get(), "answer");
    }
    // A waiter that arrives afterwards is answered at once, and waiting consumed nothing.
    EXPECT_EQ(Await(result.WaitAsync()), "answer");
    EXPECT_TRUE(result.IsSet());
}

TEST(OneShot, AnExceptionReachesEveryWaiter) {
    OneShot<void> done;
    auto early = Start(done.WaitAsync());
    EXPECT_TRUE(done.SetException(std::make_exception_ptr(std::runtime_error("lost"))));
    EXPECT_FALSE(done.SetValue());
    EXPECT_THROW(early.get(), std::runtime_error);
    EXPECT_THROW(Await(done.WaitAsync()), std::runtime_error);
}

TEST(OneShot, CancelledWaiterRaisesWithItsTokenAndLeavesTheResultToTheOthers) {
    OneShot<int> result;
    CancelSource source;
    auto cancelled = Start(result.WaitAsync(source.Token()));
    auto patient = Start(result.WaitAsync());
    source.Cancel();
    EXPECT_TRUE(CancelledBy([&] { cancelled.get(); }, source.Token()));
    EXPECT_TRUE(result.SetValue(7));
    EXPECT_EQ(patient.get(), 7);
    // A result already there wins over a token that has fired as well.
    EXPECT_EQ(Await(result.WaitAsync(source.Token())), 7);
}

TEST(OneShot, RacingSetAndCancelEndEveryWaiterOneWayOrTheOther) {
    // Run under ThreadSanitizer as well: the set and the cancel land on different threads.
    for (int round = 0; round < 200; ++round) {
        auto result = std::make_shared<OneShot<int>>();
        CancelSource source;
        auto waiter = Start(result->WaitAsync(source.Token()));
        std::thread setter([result] { result->SetValue(1); });
        source.Cancel();
        setter.join();
        try {
            EXPECT_EQ(waiter.get(), 1);
        } catch (const OperationCancelledException&) {
        }
    }
}

TEST(OneShot, ADeferredSetResumesTheWaiterOnTheSettlingThreadOnceItsHandlerReturns) {
    boost::asio::thread_pool pool(4);
    OneShot<int> result;
    std::atomic<bool> settlerReturned{false};
    std::atomic<bool> waiting{false};
    std::thread::id settler;
    // Named, so the captures outlive the coroutine.
    auto wait = [&]() -> boost::asio::awaitable<std::pair<std::thread::id, bool>> {
        waiting = true;
        const int value = co_await result.WaitAsync();
        EXPECT_EQ(value, 5);
        co_return std::pair{std::this_thread::get_id(), settlerReturned.load()};
    };
    auto waiter = Start(wait(), pool.get_executor());
    // The waiter must be parked before the settle for the wake to be the deferred one.
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return waiting.load(); }));
    std::this_thread::sleep_for(20ms);
    boost::asio::post(pool, [&] {
        settler = std::this_thread::get_id();
        result.SetValue(5, Wake::Deferred);
        std::this_thread::sleep_for(20ms);
        settlerReturned = true;
    });
    const auto [resumedOn, afterReturn] = waiter.get();
    EXPECT_EQ(resumedOn, settler);
    EXPECT_TRUE(afterReturn);
    pool.join();
}
