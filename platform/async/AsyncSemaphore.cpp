// Permits go straight from Release to the oldest waiter, so a newcomer never overtakes a waiter.
#include "platform/async/AsyncSemaphore.hpp"

#include "platform/async/Waiter.hpp"

#include <algorithm>
#include <vector>

namespace Platform::Async {

AsyncSemaphore::Lease& AsyncSemaphore::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        Release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void AsyncSemaphore::Lease::Release() noexcept {
    if (owner_ != nullptr) {
        owner_->Release();
        owner_ = nullptr;
    }
}

AsyncSemaphore::AsyncSemaphore(std::size_t initialCount) : count_(initialCount) {}

boost::asio::awaitable<void> AsyncSemaphore::WaitAsync(CancelToken token) {
    token.ThrowIfCancellationRequested();
    // A free permit is taken on the caller's thread: resuming it through the executor would cost a
    // thread hop (and a wake) on every uncontended acquire, a keystroke's among them.
    if (TryWait()) {
        co_return;
    }
    auto enlist = [this](const std::shared_ptr<Detail::Waiter>& waiter) {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && waiters_.empty()) {
            --count_;
            return false;
        }
        waiters_.push_back(waiter);
        return true;
    };
    auto withdraw = Detail::WithdrawFrom(mutex_, waiters_);
    co_await Detail::SuspendAsync(token, enlist, withdraw);
}

boost::asio::awaitable<AsyncSemaphore::Lease> AsyncSemaphore::AcquireAsync(CancelToken token) {
    co_await WaitAsync(std::move(token));
    co_return Lease(this);
}

bool AsyncSemaphore::TryWait() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && waiters_.empty()) {
        --count_;
        return true;
    }
    return false;
}

void AsyncSemaphore::Release(std::size_t count) {
    std::vector<std::shared_ptr<Detail::Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        while (count > 0 && !waiters_.empty()) {
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
            --count;
        }
        count_ += count;
    }
    for (auto& waiter : granted) {
        waiter->Complete({});
    }
}

std::size_t AsyncSemaphore::CurrentCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace Platform::Async
