// A thread pool for the HTTP tests and a way to wait for a coroutine from the test's thread,
// within the time limit of tests/support/Await.hpp. Not thread-safe itself.
#pragma once

#include "support/Await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace Platform::Http::Testing {

class AsyncFixture : public ::testing::Test {
protected:
    template <class T>
    T Await(boost::asio::awaitable<T> work) {
        return Velmorant::Tests::Support::Await(std::move(work), pool_.get_executor());
    }

    boost::asio::any_io_executor Executor() { return pool_.get_executor(); }

    boost::asio::thread_pool pool_{3};
};

}  // namespace Platform::Http::Testing
