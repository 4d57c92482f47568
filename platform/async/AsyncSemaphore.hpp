// AsyncSemaphore: permits handed to waiters first come, first served. A one-permit semaphore is
// the async mutex. Thread-safe: one mutex guards the count and the waiter list.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace Platform::Async {

namespace Detail {
class Waiter;
}

class AsyncSemaphore {
public:
    // Returns its permit when destroyed (or Release is called); movable.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(AsyncSemaphore* owner) noexcept : owner_(owner) {}
        Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { Release(); }

        void Release() noexcept;
        explicit operator bool() const noexcept { return owner_ != nullptr; }

    private:
        AsyncSemaphore* owner_ = nullptr;
    };

    explicit AsyncSemaphore(std::size_t initialCount);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Raises OperationCancelledException when the token fires before a permit is granted; a permit
    // granted at the same moment is then passed on, never lost.
    boost::asio::awaitable<void> WaitAsync(CancelToken token = {});
    boost::asio::awaitable<Lease> AcquireAsync(CancelToken token = {});
    bool TryWait();
    void Release(std::size_t count = 1);
    std::size_t CurrentCount() const;

private:
    mutable std::mutex mutex_;
    std::size_t count_;
    std::deque<std::shared_ptr<Detail::Waiter>> waiters_;
};

}  // namespace Platform::Async
