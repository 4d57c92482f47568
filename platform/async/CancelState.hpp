// Shared state behind a CancelSource and its tokens: the flag and the registered callbacks.
// Thread-safe: one mutex guards the callback list; the flag is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Platform::Async::Detail {

class CancelState {
public:
    bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Returns 0 when the state had already fired and the callback ran here.
    std::uint64_t Add(std::function<void()> callback);
    void Remove(std::uint64_t id) noexcept;
    // True when this call did the cancelling.
    bool Cancel();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable callbackDone_;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
    std::uint64_t nextId_ = 1;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
};

}  // namespace Platform::Async::Detail
