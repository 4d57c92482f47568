// The shared pool: at least two threads so one slow handler never starves the rest.
#include "platform/async/ThreadPool.hpp"

#include <algorithm>
#include <thread>

namespace Platform::Async {

ThreadPool::ThreadPool(std::size_t threadCount)
    : threadCount_(std::max<std::size_t>(threadCount, 1)), pool_(threadCount_) {}

ThreadPool::~ThreadPool() {
    Stop();
    Join();
}

ThreadPool& ThreadPool::Shared() {
    static ThreadPool pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    return pool;
}

boost::asio::any_io_executor ThreadPool::Executor() noexcept { return pool_.get_executor(); }

void ThreadPool::Stop() noexcept { pool_.stop(); }

void ThreadPool::Join() noexcept { pool_.join(); }

boost::asio::any_io_executor SharedExecutor() noexcept { return ThreadPool::Shared().Executor(); }

}  // namespace Platform::Async
