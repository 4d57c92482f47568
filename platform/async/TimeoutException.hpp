// The time-out category: an operation whose own time limit ran out (not its caller's cancellation).
// Every layer's time-out (HTTP, git, a child process, the hub client's) derives from it, so one catch
// takes them all. runtime_error is a virtual base: a form that also belongs to its layer's category
// (HttpException, GitException) still has one what() and is caught once as std::exception.
// Immutable once built; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace Platform::Async {

class TimeoutException : public virtual std::runtime_error {
public:
    TimeoutException() : std::runtime_error("The operation has timed out.") {}
    explicit TimeoutException(const std::string& message) : std::runtime_error(message) {}

protected:
    // For the forms deriving from this one: the most derived class builds the shared runtime_error.
    struct Derived {};
    explicit TimeoutException(Derived) : std::runtime_error(std::string()) {}
};

}  // namespace Platform::Async
