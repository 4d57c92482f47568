// Test helpers: the waits of tests/support/Await.hpp, and a check of which token a cancellation
// names.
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

using Velmorant::Tests::Support::Await;
using Velmorant::Tests::Support::Start;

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

}  // namespace Platform::Async::Testing
