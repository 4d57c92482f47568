// See ExecPlan.hpp.
#include "platform/process/ExecPlan.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace Platform::Process {
namespace {

// The bound of the fallback close loop, for a kernel without close_range.
int HighestDescriptor() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20)
        return 1 << 16;
    return static_cast<int>(limit.rlim_cur) - 1;
}

}  // namespace

ExecPlan::ExecPlan(ExecArguments arguments, EnvironmentBlock environment, std::string folder)
    : arguments_(std::move(arguments)),
      environment_(std::move(environment)),
      envp_(environment_.Pointers()),
      folder_(std::move(folder)),
      highestDescriptor_(HighestDescriptor()) {
    CheckNoNul(folder_, "the working folder");
    sigemptyset(&emptyMask_);
    default_.sa_handler = SIG_DFL;
    sigemptyset(&default_.sa_mask);
}

void ExecPlan::ExecInChild() const noexcept {
    // The daemon ignores SIGPIPE and blocks nothing on purpose, but an ignored signal survives exec.
    ::sigprocmask(SIG_SETMASK, &emptyMask_, nullptr);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) ::sigaction(signalNumber, &default_, nullptr);
    // Asio's sockets and descriptors opened by other code are not close-on-exec; a long-lived child
    // holding one would keep a port bound or a lock taken after the parent lets go of it.
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (int fd = STDERR_FILENO + 1; fd <= highestDescriptor_; ++fd) ::close(fd);
    }
    if (::chdir(folder_.c_str()) != 0) ::_exit(FailedStartExitCode);
    // execvp searches the PATH of environ, so a PATH given in the environment applies.
    environ = const_cast<char**>(envp_.data());
    ::execvp(arguments_.Program(), arguments_.Argv());
    ::_exit(FailedStartExitCode);
}

}  // namespace Platform::Process
