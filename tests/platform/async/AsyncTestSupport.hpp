// Test helpers: run a coroutine to its end from a plain test body, within the time limit of
// tests/support/Await.hpp, and check which token a cancellation names. Each call blocks only the
// calling (test) thread.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/Await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace Platform::Async::Testing {

template <typename T>
T RunBlocking(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = SharedExecutor()) {
    return Velmorant::Tests::Support::RunWithTimeLimit(std::move(work), std::move(executor));
}

template <typename T>
std::future<T> Start(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = SharedExecutor()) {
    return boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
}

// Whether `attempt` raised OperationCancelledException naming `token` as the one that ended it.
// Use as EXPECT_TRUE(CancelledBy([&] { waiting.get(); }, source.Token())).
template <typename Attempt>
::testing::AssertionResult CancelledBy(Attempt attempt, const CancelToken& token) {
    try {
        attempt();
    } catch (const OperationCancelledException& error) {
        if (error.Token() == token) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "cancelled by another token";
    }
    return ::testing::AssertionFailure() << "no exception";
}

} // namespace Platform::Async::Testing
