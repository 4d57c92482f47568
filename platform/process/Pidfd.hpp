// pidfd system calls: a descriptor that names one process for good, so a signal sent through it
// never reaches a later process that took the same number. Stateless; safe from any thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace Platform::Process {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so go through syscall().
inline int PidfdOpen(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int PidfdSendSignal(int pidfd, int signalNumber) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

}  // namespace Platform::Process
