// Stopwatch: real time elapsed since it was started, for tests and benches that measure a span,
// read through the system clock like every other wait. One thread's at a time.
#pragma once

#include "platform/async/SystemClock.hpp"

#include <chrono>

namespace Velmorant::Tests::Support {

class Stopwatch {
public:
    using Duration = Platform::Async::IClock::Duration;
    using TimePoint = Platform::Async::IClock::TimePoint;

    static TimePoint Now() { return Platform::Async::SystemClock::Instance().Now(); }

    // Starts at once.
    Stopwatch() : started_(Now()) {}

    void Restart() { started_ = Now(); }
    [[nodiscard]] TimePoint Started() const { return started_; }
    [[nodiscard]] Duration Elapsed() const { return Now() - started_; }
    [[nodiscard]] double ElapsedMicroseconds() const {
        return std::chrono::duration<double, std::micro>(Elapsed()).count();
    }
    [[nodiscard]] double ElapsedSeconds() const { return std::chrono::duration<double>(Elapsed()).count(); }

private:
    TimePoint started_;
};

}  // namespace Velmorant::Tests::Support
