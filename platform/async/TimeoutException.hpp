// The error of an operation whose own time limit ran out (not its caller's cancellation).
// Immutable once built; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace Platform::Async {

class TimeoutException : public std::runtime_error {
public:
    TimeoutException() : std::runtime_error("The operation has timed out.") {}
    explicit TimeoutException(const std::string& message) : std::runtime_error(message) {}
};

} // namespace Platform::Async
