// How a child process ended, and the one mapping from the kernel's report to an exit code.
// Plain values and a pure function; safe from any thread.
#pragma once

#include <csignal>

namespace Platform::Process {

struct ExitStatus {
    // The program's exit code; 128 plus the signal number when a signal ended it.
    int ExitCode = 0;
    // The signal that ended the program, 0 when it exited by itself.
    int Signal = 0;

    bool operator==(const ExitStatus&) const = default;
};

// A program ended by a signal did not succeed: 128 plus the signal, as a shell reports it.
inline ExitStatus ToExitStatus(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
    return ExitStatus{128 + info.si_status, info.si_status};
}

}  // namespace Platform::Process
