// The process's one shared thread pool, on which every coroutine runs.
// Thread-safe; Shared() is created on first use and joined at process exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace Platform::Async {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    static ThreadPool& Shared();

    boost::asio::any_io_executor Executor() noexcept;
    std::size_t ThreadCount() const noexcept { return threadCount_; }

    // Ends the threads once queued work has run dry; outstanding work is abandoned.
    void Stop() noexcept;
    void Join() noexcept;

private:
    std::size_t threadCount_;
    boost::asio::thread_pool pool_;
};

// Shorthand for ThreadPool::Shared().Executor().
boost::asio::any_io_executor SharedExecutor() noexcept;

}  // namespace Platform::Async
