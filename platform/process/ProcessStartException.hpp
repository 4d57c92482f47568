// The error raised when a child process cannot be started at all.
// Immutable once built; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace Platform::Process {

// A missing program, a program that cannot be executed, a working folder that cannot be entered or
// a lack of resources. Raised by the start itself, never turned into an exit code of a child.
class ProcessStartException : public std::runtime_error {
public:
    ProcessStartException(const std::string& message, std::error_code code)
        : std::runtime_error(message), code_(code) {}

    std::error_code Code() const noexcept { return code_; }

private:
    std::error_code code_;
};

}  // namespace Platform::Process
