// The clock behind every delay and timer, so long waits can run in virtual time in tests.
// Implementations are safe to call from any thread.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace Platform::Async {

class IClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~IClock() = default;

    // Monotonic: never goes back, unaffected by changes of the wall clock.
    virtual TimePoint Now() const = 0;

    // Completes once Now() has reached the deadline (at once for a past deadline); raises
    // OperationCancelledException when the token fires first.
    virtual boost::asio::awaitable<void> DelayUntilAsync(TimePoint deadline, CancelToken token) = 0;

    // Runs the callback on the shared pool once the deadline is reached, or never when the token
    // fires first. Arms the timer before returning, so it counts from the moment of the call.
    virtual void CallAt(TimePoint deadline, CancelToken token, std::function<void()> callback) = 0;
};

}  // namespace Platform::Async
