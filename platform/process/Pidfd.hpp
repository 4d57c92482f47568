// pidfd system calls: a descriptor that names one process for good, so a signal sent through it
// never reaches a later process that took the same number, and the reap that frees the number.
// Stateless; safe from any thread (one reaper per child, as waitid requires).
#pragma once

#include "platform/process/ExitStatus.hpp"

#include <csignal>
#include <functional>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace Platform::Process {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so go through syscall().
inline int PidfdOpen(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int PidfdSendSignal(int pidfd, int signalNumber) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// waitid on the pidfd, retried on EINTR: 0, or the errno it failed with.
int PidfdWaitId(int pidfd, siginfo_t& info, int options) noexcept;

// Reaps the child if it has exited, without blocking: 0 when reaped now (`status` set), EAGAIN while
// it runs, another errno when waitid failed (ECHILD: someone else reaped it). `beforeReap`, when
// given, runs once the exit is seen but before the reap: the zombie still holds its number, and
// so its group's, which is the last moment the group may be signalled by number.
int PidfdTryReap(int pidfd, ExitStatus& status, const std::function<void()>& beforeReap = {}) noexcept;

// Blocks until the child is reaped, by its number; for a child never handed to a pidfd watch.
void ReapBlocking(pid_t pid) noexcept;

}  // namespace Platform::Process
