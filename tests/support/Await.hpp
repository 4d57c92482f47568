// Bounded waits for tests: a coroutine run to its end within a time limit, and a condition polled
// until it holds or a deadline passes. A fault then fails the test with a message instead of
// hanging until ctest's time-out. Also a coroutine run on the calling thread alone. Each call
// blocks only the calling (test) thread.
#pragma once

#include "platform/async/ThreadPool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace Velmorant::Tests::Support {

using namespace std::chrono_literals;

// Far above anything a passing test waits, even under sanitizers on a loaded machine, and far
// below ctest's time-out.
inline constexpr std::chrono::milliseconds DefaultAwaitLimit = 60s;

// True as soon as `condition` holds; false once `limit` has passed. Use as
// ASSERT_TRUE(WaitUntil(...)) << "what did not happen". A costly condition (one that reads many
// megabytes of records) is asked less often through `every`.
template <class Condition>
[[nodiscard]] bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = DefaultAwaitLimit,
                             std::chrono::milliseconds every = 1ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(every);
    }
}

// True when `future` holds its result (or exception) within `limit`.
template <class T>
[[nodiscard]] bool IsReadyWithin(const std::future<T>& future, std::chrono::milliseconds limit = DefaultAwaitLimit) {
    return future.wait_for(limit) == std::future_status::ready;
}

// Runs `work` on `executor` and returns its result (or rethrows its exception). A coroutine still
// running after `limit` holds references into the test's frame and cannot be abandoned safely, so
// the test process ends with a message naming the limit.
template <class T>
T RunWithTimeLimit(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = Platform::Async::SharedExecutor(),
                   std::chrono::milliseconds limit = DefaultAwaitLimit) {
    auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "a coroutine under test did not finish within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

// Runs `work` on `context`, on the calling thread, until the context has no work left (so
// background work such as reaping has finished too); returns its result (or rethrows its error).
// The context is restarted afterwards, so a test may run several coroutines on it in turn.
template <class T>
T RunToEnd(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    context.run();
    context.restart();
    return future.get();
}

// Runs `work` on a context of its own, on the calling thread, until nothing is left to do; returns
// its result (or rethrows its exception). For set-up steps and single-threaded cases.
template <class T>
T RunToEnd(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    return RunToEnd(context, std::move(work));
}

} // namespace Velmorant::Tests::Support
