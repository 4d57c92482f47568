// The arithmetic of Backoff: doubling stops at the cap before it can overflow.
#include "platform/async/Backoff.hpp"

#include <algorithm>
#include <stdexcept>

namespace Platform::Async {

Backoff Backoff::Doubling(Duration first, Duration cap) {
    if (first <= Duration::zero() || cap < first) {
        throw std::invalid_argument("Backoff: the first delay must be positive and not above the cap.");
    }
    return Backoff({first, cap}, true);
}

Backoff Backoff::Table(std::initializer_list<Duration> delays) {
    if (delays.size() == 0) {
        throw std::invalid_argument("Backoff: a table needs at least one delay.");
    }
    return Backoff(std::vector<Duration>(delays), false);
}

Backoff::Duration Backoff::Next() { return DelayFor(attempts_++); }

Backoff::Duration Backoff::DelayFor(std::size_t retry) const {
    if (!doubling_) {
        return table_[std::min(retry, table_.size() - 1)];
    }
    const auto cap = table_[1];
    auto delay = table_[0];
    for (std::size_t i = 0; i < retry && delay < cap; ++i) {
        delay = delay > cap / 2 ? cap : delay * 2;
    }
    return std::min(delay, cap);
}

}  // namespace Platform::Async
