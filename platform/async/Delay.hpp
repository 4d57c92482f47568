// DelayAsync: the one way code waits for a duration, so tests can substitute virtual time.
// Safe from any coroutine on any executor.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"

namespace Platform::Async {

// Raises OperationCancelledException (carrying `token`) when the token fires first.
inline boost::asio::awaitable<void> DelayAsync(IClock::Duration duration, IClock& clock, CancelToken token) {
    auto deadline = clock.Now() + duration;
    co_await clock.DelayUntilAsync(deadline, std::move(token));
}

}  // namespace Platform::Async
