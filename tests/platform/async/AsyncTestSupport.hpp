// Test helpers: run a coroutine to its end from a plain test body, within the time limit of
// tests/support/Await.hpp. Each call blocks only the calling (test) thread.
#pragma once

#include "platform/async/ThreadPool.hpp"
#include "support/Await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

} // namespace Platform::Async::Testing
