// PeriodicTimer: ticks every period from its creation; ticks missed while nobody waited collapse
// into one that completes at once. One waiter at a time; Stop is safe from any thread.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/IClock.hpp"

#include <mutex>

namespace Platform::Async {

class PeriodicTimer {
public:
    PeriodicTimer(IClock::Duration period, IClock& clock);

    // True on a tick, false once the timer is stopped; raises OperationCancelledException when
    // the token fires.
    boost::asio::awaitable<bool> WaitForNextTickAsync(CancelToken token = {});
    void Stop();

private:
    const IClock::Duration period_;
    IClock& clock_;
    IClock::TimePoint next_;
    CancelSource stopped_;
};

}  // namespace Platform::Async
