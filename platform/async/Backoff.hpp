// Backoff: the delays between the attempts of a retry loop, doubling up to a cap or read from a
// table whose last entry repeats. Not thread-safe: one loop owns one instance; DelayFor is const.
#pragma once

#include "platform/async/IClock.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Platform::Async {

//     Backoff backoff = Backoff::Doubling(250ms, 4s);
//     for (;;) { try { co_return co_await attemptAsync(); } catch (...) { ... }
//                co_await DelayAsync(backoff.Next(), clock, token); }
// A time budget for the whole loop (a deadline) stays with the caller.
class Backoff {
public:
    using Duration = IClock::Duration;

    // first, 2 × first, 4 × first, ... never above cap.
    static Backoff Doubling(Duration first, Duration cap);
    // The delays in order; once they are used up the last one repeats. At least one delay.
    static Backoff Table(std::initializer_list<Duration> delays);

    // The delay before the next attempt; each call moves one step on.
    Duration Next();
    // Back to the first delay, e.g. after a success.
    void Reset() noexcept { attempts_ = 0; }
    // Next calls since construction or the last Reset.
    std::size_t Attempts() const noexcept { return attempts_; }
    // The delay of the given retry (0 for the first), without moving on: for callers that keep their
    // own count.
    Duration DelayFor(std::size_t retry) const;

private:
    Backoff(std::vector<Duration> table, bool doubling) : table_(std::move(table)), doubling_(doubling) {}

    // Doubling: {first, cap}. Table: the delays.
    std::vector<Duration> table_;
    bool doubling_;
    std::size_t attempts_ = 0;
};

}  // namespace Platform::Async
