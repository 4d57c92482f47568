// A virtual clock for tests: time moves only when Advance is called, and the delays that come due
// complete in deadline order (equal deadlines in the order they were started).
// Thread-safe: one mutex guards the time and the pending delays.
#pragma once

#include "platform/async/IClock.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Platform::Async {

namespace Detail {
class Waiter;
}

class ManualClock final : public IClock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
    ~ManualClock() override;

    TimePoint Now() const override;
    boost::asio::awaitable<void> DelayUntilAsync(TimePoint deadline, CancelToken token) override;
    void CallAt(TimePoint deadline, CancelToken token, std::function<void()> callback) override;

    // Moves time forward, completing every delay due by then, each as its own deadline is reached.
    void Advance(Duration by);
    std::size_t PendingCount() const;
    // Blocks until at least `count` delays are pending: a test's way to know that the code under
    // test has reached its wait, without sleeping.
    void WaitForPending(std::size_t count) const;
    // Whether a delay due exactly at `deadline` is pending: tells one wait of the code under test
    // from the others by when it is due, where several may be pending at once.
    bool HasPendingAt(TimePoint deadline) const;

private:
    using Key = std::pair<TimePoint, std::uint64_t>;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, std::shared_ptr<Detail::Waiter>> pending_;
};

}  // namespace Platform::Async
