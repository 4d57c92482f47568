// Reaping through a pidfd with real children: nothing happens while the child runs, and the step
// before the reap runs while the zombie still holds its number and its group's.
#include "platform/process/Pidfd.hpp"

#include "platform/process/ProcessTestSupport.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>

extern char** environ;

namespace Platform::Process {
namespace {

// A shell script in a process group of its own, the group's id being its own.
pid_t StartGroupLeader(const std::string& script) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string text = script;
    char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// Until the pidfd reports the exit; a bound only a fault reaches.
bool AwaitExit(int pidfd) {
    pollfd watch{pidfd, POLLIN, 0};
    return ::poll(&watch, 1, 10'000) == 1;
}

TEST(PidfdTryReap, RunsTheStepBeforeTheReapOnlyOnceTheExitIsSeenAndWhileTheGroupIsReachable) {
    struct Case {
        const char* Name;
        std::string Script;
        ExitStatus Expected;
    };
    const Case cases[] = {
        {"exit code", "exit 3", ExitStatus{3, 0}},
        {"signal", "kill -TERM $$", ExitStatus{128 + SIGTERM, SIGTERM}},
    };
    for (const auto& c : cases) {
        const pid_t pid = StartGroupLeader(c.Script);
        ASSERT_GT(pid, 0) << c.Name;
        const int pidfd = PidfdOpen(pid);
        ASSERT_GE(pidfd, 0) << c.Name;

        ASSERT_TRUE(AwaitExit(pidfd)) << c.Name;
        ExitStatus status{-1, -1};
        bool ranBeforeReap = false;
        bool groupReachable = false;
        const int result = PidfdTryReap(pidfd, status, [&] {
            ranBeforeReap = !Testing::IsReaped(pid);
            // Only the zombie is left in the group: the group's number is still ours.
            groupReachable = ::kill(-pid, 0) == 0;
        });
        EXPECT_EQ(result, 0) << c.Name;
        EXPECT_TRUE(ranBeforeReap) << c.Name << ": the step ran after the number was freed";
        EXPECT_TRUE(groupReachable) << c.Name << ": the group was gone before the step";
        EXPECT_EQ(status, c.Expected) << c.Name;
        EXPECT_TRUE(Testing::IsReaped(pid)) << c.Name;
        EXPECT_NE(::kill(-pid, 0), 0) << c.Name << ": the group outlived the reap";
        EXPECT_EQ(PidfdTryReap(pidfd, status, [] { ADD_FAILURE() << "a second step"; }), ECHILD) << c.Name;
        ::close(pidfd);
    }
}

TEST(PidfdTryReap, LeavesARunningChildAloneWithAndWithoutAStep) {
    const pid_t pid = StartGroupLeader("sleep 30");
    ASSERT_GT(pid, 0);
    const int pidfd = PidfdOpen(pid);
    ASSERT_GE(pidfd, 0);
    ExitStatus status{-1, -1};
    EXPECT_EQ(PidfdTryReap(pidfd, status, [] { ADD_FAILURE() << "a step while the child runs"; }), EAGAIN);
    EXPECT_EQ(PidfdTryReap(pidfd, status), EAGAIN);
    EXPECT_EQ(status, (ExitStatus{-1, -1}));
    ASSERT_EQ(PidfdSendSignal(pidfd, SIGKILL), 0);
    ASSERT_TRUE(AwaitExit(pidfd));
    EXPECT_EQ(PidfdTryReap(pidfd, status), 0);
    EXPECT_EQ(status, (ExitStatus{128 + SIGKILL, SIGKILL}));
    ::close(pidfd);
}

}  // namespace
}  // namespace Platform::Process
