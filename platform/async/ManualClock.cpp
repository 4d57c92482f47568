// Virtual time: delays are waiters keyed by (deadline, sequence).
#include "platform/async/ManualClock.hpp"

#include "platform/async/ThreadPool.hpp"
#include "platform/async/Waiter.hpp"

#include <vector>

namespace Platform::Async {

ManualClock::ManualClock(TimePoint start) : now_(start) {}

ManualClock::~ManualClock() {
    // Pending delays end as cancelled rather than hanging for ever.
    std::map<Key, std::shared_ptr<Detail::Waiter>> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    for (auto& [key, waiter] : pending) {
        waiter->Complete(boost::asio::error::operation_aborted);
    }
}

IClock::TimePoint ManualClock::Now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

boost::asio::awaitable<void> ManualClock::DelayUntilAsync(TimePoint deadline, CancelToken token) {
    Key key;
    auto enlist = [this, deadline, &key](const std::shared_ptr<Detail::Waiter>& waiter) {
        std::lock_guard lock(mutex_);
        if (deadline <= now_) {
            return false;
        }
        key = Key(deadline, nextSequence_++);
        pending_.emplace(key, waiter);
        changed_.notify_all();
        return true;
    };
    auto withdraw = [this, &key](const std::shared_ptr<Detail::Waiter>&) {
        std::lock_guard lock(mutex_);
        return pending_.erase(key) != 0;
    };
    co_await Detail::SuspendAsync(token, enlist, withdraw);
}

void ManualClock::CallAt(TimePoint deadline, CancelToken token, std::function<void()> callback) {
    auto handler = [callback = std::move(callback)](boost::system::error_code ec) {
        if (!ec) {
            callback();
        }
    };
    auto waiter = std::make_shared<Detail::Waiter>(Detail::Waiter::Handler(std::move(handler)), SharedExecutor());
    Key key;
    {
        std::lock_guard lock(mutex_);
        if (deadline > now_) {
            key = Key(deadline, nextSequence_++);
            pending_.emplace(key, waiter);
            changed_.notify_all();
        } else {
            key.second = ~std::uint64_t{0};
        }
    }
    if (key.second == ~std::uint64_t{0}) {
        waiter->Complete({});
        return;
    }
    Detail::ArmCancellation(token, waiter, [this, key](const std::shared_ptr<Detail::Waiter>&) {
        std::lock_guard lock(mutex_);
        return pending_.erase(key) != 0;
    });
}

void ManualClock::Advance(Duration by) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    for (;;) {
        std::shared_ptr<Detail::Waiter> due;
        {
            std::lock_guard lock(mutex_);
            auto first = pending_.begin();
            if (first == pending_.end() || first->first.first > target) {
                now_ = std::max(now_, target);
                changed_.notify_all();
                return;
            }
            now_ = std::max(now_, first->first.first);
            due = std::move(first->second);
            pending_.erase(first);
            changed_.notify_all();
        }
        due->Complete({});
    }
}

std::size_t ManualClock::PendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void ManualClock::WaitForPending(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_.size() >= count; });
}

bool ManualClock::HasPendingAt(TimePoint deadline) const {
    std::lock_guard lock(mutex_);
    auto first = pending_.lower_bound(Key(deadline, 0));
    return first != pending_.end() && first->first.first == deadline;
}

}  // namespace Platform::Async
