// What a forked child does between fork and exec, prepared in full in the parent so the child makes
// async-signal-safe calls only. Whatever the child must do first (a session, a controlling
// terminal) is the forking caller's; the plan does the rest. Built and used by one thread; the
// child only reads it.
#pragma once

#include "platform/process/EnvironmentBlock.hpp"
#include "platform/process/ExecArguments.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace Platform::Process {

class ExecPlan {
public:
    // The child exits with this when it cannot enter its folder or execute its program.
    static constexpr int FailedStartExitCode = 127;

    // A program looked up on the PATH of `environment` (a name with a "/" is used as it stands), run
    // in `folder`. Raises std::invalid_argument for a NUL byte in the folder.
    ExecPlan(ExecArguments arguments, EnvironmentBlock environment, std::string folder);

    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;

    // In the child, after fork: default signal dispositions, an empty signal mask, only descriptors
    // 0 to 2, the folder, the environment, then exec. Never returns.
    [[noreturn]] void ExecInChild() const noexcept;

private:
    ExecArguments arguments_;
    EnvironmentBlock environment_;
    std::vector<char*> envp_;
    std::string folder_;
    sigset_t emptyMask_{};
    struct sigaction default_ {};
    int highestDescriptor_ = 0;
};

}  // namespace Platform::Process
