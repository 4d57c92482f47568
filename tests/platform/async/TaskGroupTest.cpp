// TaskGroup and StartInBackground: the join-all and the detached start, with their failures.
#include "AsyncTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;

namespace {

// A member that ends when its gate is opened, with an error when asked to.
boost::asio::awaitable<void> Gated(std::shared_ptr<OneShot<void>> gate, bool fail) {
    co_await gate->WaitAsync();
    if (fail) throw std::runtime_error("member failed");
}

}  // namespace

TEST(TaskGroup, WaitsForEveryMemberThoseJoiningMeanwhileIncludedAndReportsEachFailure) {
    std::mutex mutex;
    std::vector<std::string> reported;
    TaskGroup group([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            reported.emplace_back(e.what());
        }
    });
    EXPECT_NO_THROW(Await(group.WaitAsync()));  // nobody in: at once

    auto first = std::make_shared<OneShot<void>>();
    auto second = std::make_shared<OneShot<void>>();
    ASSERT_TRUE(group.Start(SharedExecutor(), Gated(first, true)));
    auto waiting = Start(group.WaitAsync());
    auto scope = group.TryEnter();
    ASSERT_TRUE(scope.has_value());
    ASSERT_TRUE(group.Start(SharedExecutor(), Gated(second, false)));
    first->SetValue();
    second->SetValue();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "ended while a scope still held the group";
    scope.reset();
    waiting.get();
    EXPECT_EQ(group.Running(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, std::vector<std::string>{"member failed"});
}

TEST(TaskGroup, AClosedGroupTakesNoMemberAndACancelledWaitEndsAlone) {
    TaskGroup group;
    auto gate = std::make_shared<OneShot<void>>();
    ASSERT_TRUE(group.Start(SharedExecutor(), Gated(gate, false)));
    CancelSource stop;
    auto waiting = Start(group.WaitAsync(stop.Token()));
    stop.Cancel();
    EXPECT_TRUE(CancelledBy([&] { waiting.get(); }, stop.Token()));
    EXPECT_EQ(group.Running(), 1u);

    group.Close();
    std::atomic<bool> ran{false};
    auto late = [](std::atomic<bool>& ran) -> boost::asio::awaitable<void> {
        ran = true;
        co_return;
    };
    EXPECT_FALSE(group.Start(SharedExecutor(), late(ran)));
    EXPECT_FALSE(group.TryEnter().has_value());
    gate->SetValue();
    Await(group.WaitAsync());
    EXPECT_FALSE(ran.load());
}

TEST(StartInBackground, RunsTheWorkAndHandsItsFailureToTheReporter) {
    auto failed = std::make_shared<OneShot<std::string>>();
    auto work = []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("background failed");
        co_return;
    };
    StartInBackground(SharedExecutor(), work(), [failed](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failed->SetValue(e.what());
        }
    });
    EXPECT_EQ(Await(failed->WaitAsync()), "background failed");
}
