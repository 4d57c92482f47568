// Test helpers: run a coroutine to its end from a plain test body.
// Each call blocks only the calling (test) thread.
#pragma once

#include "platform/async/ThreadPool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace Platform::Async::Testing {

template <typename T>
T RunBlocking(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = SharedExecutor()) {
    auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    return future.get();
}

template <typename T>
std::future<T> Start(boost::asio::awaitable<T> work, boost::asio::any_io_executor executor = SharedExecutor()) {
    return boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
}

} // namespace Platform::Async::Testing
