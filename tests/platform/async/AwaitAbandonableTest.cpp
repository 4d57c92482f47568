// AwaitAbandonableAsync: the work's value or error comes back, and a cancelled wait ends at once
// while the work goes on to its own end.
#include "AsyncTestSupport.hpp"

#include "platform/async/AwaitAbandonable.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/OneShot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
namespace asio = boost::asio;

TEST(AwaitAbandonable, HandsBackTheWorksValueOrItsError) {
    EXPECT_EQ(Await(AwaitAbandonableAsync(SharedExecutor(), []() -> asio::awaitable<int> { co_return 7; }, {})), 7);
    auto failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("lost");
        co_return;
    };
    EXPECT_THROW(Await(AwaitAbandonableAsync(SharedExecutor(), failing, {})), std::runtime_error);
}

TEST(AwaitAbandonable, ACancelledWaitEndsAtOnceWhileTheWorkGoesOn) {
    auto gate = std::make_shared<OneShot<void>>();
    auto finished = std::make_shared<OneShot<void>>();
    auto work = [gate, finished]() -> asio::awaitable<void> {
        co_await gate->WaitAsync();
        finished->SetValue();
    };
    CancelSource source;
    auto waiting = Start(AwaitAbandonableAsync(SharedExecutor(), work, source.Token()));
    source.Cancel();
    EXPECT_TRUE(CancelledBy([&] { waiting.get(); }, source.Token()));
    EXPECT_FALSE(finished->IsSet());
    gate->SetValue();
    Await(finished->WaitAsync());
}
