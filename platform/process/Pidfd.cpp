// See Pidfd.hpp.
#include "platform/process/Pidfd.hpp"

#include <cerrno>
#include <sys/wait.h>

namespace Platform::Process {

int PidfdWaitId(int pidfd, siginfo_t& info, int options) noexcept {
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int PidfdTryReap(int pidfd, ExitStatus& status, const std::function<void()>& beforeReap) noexcept {
    siginfo_t info{};
    const int observe = beforeReap ? WEXITED | WNOHANG | WNOWAIT : WEXITED | WNOHANG;
    if (const int error = PidfdWaitId(pidfd, info, observe); error != 0) return error;
    if (info.si_pid == 0) return EAGAIN;
    if (beforeReap) {
        beforeReap();
        // The exit was seen already; the status comes from that report.
        siginfo_t reaped{};
        PidfdWaitId(pidfd, reaped, WEXITED | WNOHANG);
    }
    status = ToExitStatus(info);
    return 0;
}

void ReapBlocking(pid_t pid) noexcept {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace Platform::Process
