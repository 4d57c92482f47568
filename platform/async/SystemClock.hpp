// The real monotonic clock; delays are Asio steady timers on the caller's executor.
// Stateless and safe to share between threads.
#pragma once

#include "platform/async/IClock.hpp"

namespace Platform::Async {

class SystemClock final : public IClock {
public:
    static SystemClock& Instance();

    TimePoint Now() const override;
    boost::asio::awaitable<void> DelayUntilAsync(TimePoint deadline, CancelToken token) override;
    void CallAt(TimePoint deadline, CancelToken token, std::function<void()> callback) override;
};

}  // namespace Platform::Async
