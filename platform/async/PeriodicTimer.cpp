// Tick arithmetic of PeriodicTimer. next_ is only touched by the single waiter.
#include "platform/async/PeriodicTimer.hpp"

#include "platform/async/OperationCancelledException.hpp"

namespace Platform::Async {

PeriodicTimer::PeriodicTimer(IClock::Duration period, IClock& clock)
    : period_(period), clock_(clock), next_(clock.Now() + period) {}

boost::asio::awaitable<bool> PeriodicTimer::WaitForNextTickAsync(CancelToken token) {
    if (stopped_.IsCancellationRequested()) {
        co_return false;
    }
    token.ThrowIfCancellationRequested();
    auto now = clock_.Now();
    if (now < next_) {
        auto both = CancelSource::CreateLinked({token, stopped_.Token()});
        try {
            auto bothToken = both.Token();
            co_await clock_.DelayUntilAsync(next_, bothToken);
        } catch (const OperationCancelledException&) {
            if (token.IsCancellationRequested()) {
                throw OperationCancelledException(token);
            }
            co_return false;
        }
        now = clock_.Now();
    }
    // Skip every tick that has already passed: missed ticks do not pile up.
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    co_return true;
}

void PeriodicTimer::Stop() { stopped_.Cancel(); }

}  // namespace Platform::Async
