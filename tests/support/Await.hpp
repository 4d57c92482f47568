// The one set of waits for tests: Start puts a coroutine under way, Await runs one to its end
// within a time limit, WaitUntil polls a condition until it holds or a deadline passes. A fault
// then fails the test with a message instead of hanging until ctest's time-out. Each call blocks
// only the calling (test) thread.
#pragma once

#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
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
                             std::chrono::microseconds every = 1ms) {
    const auto deadline = Platform::Async::SystemClock::Instance().Now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Platform::Async::SystemClock::Instance().Now() >= deadline) {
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

namespace Detail {

// A coroutine still running past its limit holds references into the test's frame and cannot be
// abandoned safely, so the test process ends with a message naming the limit.
[[noreturn]] inline void Overran(std::chrono::milliseconds limit) {
    std::fprintf(stderr, "a coroutine under test did not finish within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
}

}  // namespace Detail

// Puts `work` under way on `executor`; the future holds its result (or exception). Await takes it
// to its end.
template <class T>
std::future<T> Start(boost::asio::awaitable<T> work,
                     boost::asio::any_io_executor executor = Platform::Async::SharedExecutor()) {
    return boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
}

template <class T>
std::future<T> Start(boost::asio::awaitable<T> work, boost::asio::thread_pool& pool) {
    return Start(std::move(work), pool.get_executor());
}

// The result of a started coroutine (or its exception), once it has ended within `limit`.
template <class T>
T Await(std::future<T> started, std::chrono::milliseconds limit = DefaultAwaitLimit) {
    if (started.wait_for(limit) != std::future_status::ready) {
        Detail::Overran(limit);
    }
    return started.get();
}

// Runs `work` on `executor` to its end within `limit`; returns its result (or rethrows its error).
template <class T>
T Await(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = Platform::Async::SharedExecutor(),
        std::chrono::milliseconds limit = DefaultAwaitLimit) {
    return Await(Start(std::move(work), std::move(executor)), limit);
}

template <class T>
T Await(boost::asio::awaitable<T> work, boost::asio::thread_pool& pool,
        std::chrono::milliseconds limit = DefaultAwaitLimit) {
    return Await(std::move(work), pool.get_executor(), limit);
}

// Runs `work` on `context`, on the calling thread, until the context has no work left (so
// background work such as reaping has finished too), within `limit`; returns its result (or
// rethrows its error). The context is restarted afterwards, so a test may run several coroutines
// on it in turn.
template <class T>
T Await(boost::asio::io_context& context, boost::asio::awaitable<T> work,
        std::chrono::milliseconds limit = DefaultAwaitLimit) {
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    context.run_for(limit);
    if (!context.stopped()) {
        Detail::Overran(limit);
    }
    context.restart();
    return future.get();
}

}  // namespace Velmorant::Tests::Support
