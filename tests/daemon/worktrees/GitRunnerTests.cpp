// GitRunner: real git for its environment, drained pipes and failure messages; a fake git first on
// PATH for the time limit and the cancellation, which must end git and everything it started.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "daemon/worktrees/GitTestSupport.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Tests::Worktrees {
namespace {

using namespace std::chrono_literals;
using Cli::Daemon::Services::GitException;
using Cli::Daemon::Services::GitRunner;
using Cli::Daemon::Services::GitTimeoutException;

TEST(GitRunnerMask, HidesTheUserPartOfEveryUrl) {
    struct Case {
        const char* Text;
        const char* Masked;
    };
    const Case cases[] = {
        {"fatal: 'https://user:secret@host/x.git' not found", "fatal: 'https://***@host/x.git' not found"},
        {"https://ghp_token@github.example/o/r", "https://***@github.example/o/r"},
        {"a ssh://me:p@ss@host:22/r and http://u:v@h/", "a ssh://***@host:22/r and http://***@h/"},
        {"no credentials: https://host/path@v1", "no credentials: https://host/path@v1"},
        {"scp style git@host:o/r.git stays", "scp style git@host:o/r.git stays"},
        {"odd ://x@y and 1http://u@h", "odd ://x@y and 1http://***@h"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GitRunner::MaskCredentials(c.Text), c.Masked) << c.Text;
}

class GitRunnerTest : public GitFixture {
protected:
    // A git that answers "rev-parse" at once and otherwise hangs with two sleeping children.
    void PutHangingGitFirstOnPath() {
        const fs::path bin = Sub("fake-bin");
        WriteText(bin / "git",
                  "#!/bin/sh\n"
                  "case \"$1\" in rev-parse) exit 0;; esac\n"
                  "sleep 600 &\n"
                  "sleep 600\n");
        fs::permissions(bin / "git", fs::perms(0755));
        path_ = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    }
    void TearDown() override {
        if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
        GitFixture::TearDown();
    }

    GitRunner git_{Platform::Async::SystemClock::Instance()};
    std::string path_;
};

TEST_F(GitRunnerTest, GitRunsWithoutPromptsAndBothLargeOutputsAreReadWhileItRuns) {
    // A shell alias is git's own way to run a command; here it prints the environment and then far
    // more than a pipe holds on both streams.
    const auto result = Await(git_.RunAsync(
        repo_, {"-c", "alias.probe=!env; head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2", "probe"}, 60s, {}));
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_NE(result.StandardOutput.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
    EXPECT_NE(result.StandardOutput.find("GCM_INTERACTIVE=Never\n"), std::string::npos);
    EXPECT_EQ(result.StandardError.size(), 3000000u);
}

TEST_F(GitRunnerTest, AFailureCarriesTheCommandAndStandardErrorWithCredentialsMasked) {
    // git masks credentials in its own messages but passes on what a remote or a helper writes; an
    // alias stands in for such a helper.
    const std::vector<std::string> arguments = {
        "-c", "alias.leak=!echo \"remote: see https://me:hunter2@host/r.git\" >&2; exit 3", "leak"};
    try {
        Await(git_.RunCheckedAsync(repo_, arguments, 60s, {}));
        FAIL() << "succeeded";
    } catch (const GitException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "git -c alias.leak=!echo \"remote: see https://***@host/r.git\" >&2; exit 3 leak failed: "
                  "remote: see https://***@host/r.git\n");
    }
    const auto result = Await(git_.RunAsync(repo_, arguments, 60s, {}));
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.StandardError, "remote: see https://***@host/r.git\n");
    EXPECT_FALSE(Await(git_.RunBestEffortAsync(repo_, arguments, 60s, {})));
}

TEST_F(GitRunnerTest, AMissingFolderIsAStartFailure) {
    EXPECT_THROW(Await(git_.RunAsync(Sub("missing"), {"status"}, 60s, {})), Platform::Process::ProcessStartException);
}

TEST_F(GitRunnerTest, TheOriginIsNormalisedAndEveryFolderWithoutOneAnswersNone) {
    struct Case {
        const char* Name;
        std::optional<std::string> Remote;  // none: a repository without an origin
        std::optional<std::string> Expected;
    };
    const Case cases[] = {
        {"https", "https://github.com/Owner/Repo.git", "github.com/Owner/Repo"},
        {"scp form", "git@github.com:owner/repo.git", "github.com/owner/repo"},
        {"no origin", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string folder = Sub(std::string("origin-") + c.Name);
        fs::create_directories(folder);
        Git(folder, {"init", "-q"});
        if (c.Remote) Git(folder, {"remote", "add", "origin", *c.Remote});
        EXPECT_EQ(Await(git_.NormalizedOriginAsync(folder, 60s, {})), c.Expected) << c.Name;
    }
    const std::string plain = Sub("not-a-repository");
    fs::create_directories(plain);
    EXPECT_EQ(Await(git_.NormalizedOriginAsync(plain, 60s, {})), std::nullopt);
    // A git that hangs counts as no origin, and leaves nothing running.
    PutHangingGitFirstOnPath();
    EXPECT_EQ(Await(git_.NormalizedOriginAsync(repo_, 1s, {})), std::nullopt);
    EXPECT_TRUE(LeftoverProcesses(mark_).empty());
}

TEST_F(GitRunnerTest, AGitPastItsLimitIsKilledWithEveryProcessItStarted) {
    PutHangingGitFirstOnPath();
    try {
        Await(git_.RunAsync(repo_, {"status", "--short"}, 1s, {}));
        FAIL() << "finished";
    } catch (const GitTimeoutException& e) {
        EXPECT_EQ(std::string(e.what()), "git status --short timed out after 1s");
    }
    EXPECT_TRUE(LeftoverProcesses(mark_).empty());
}

TEST_F(GitRunnerTest, TheFetchHasItsOwnLimitAndATimedOutLaunchLeavesNothingRunning) {
    PutHangingGitFirstOnPath();
    Cli::Daemon::DaemonConfig config;
    Platform::Log::LoggerFactory loggers;
    Cli::Daemon::Services::WorktreeManager manager(config, loggers.CreateLogger("test"),
                                                   Platform::Async::SystemClock::Instance(),
                                                   {.GitTimeLimit = 1s, .FetchTimeLimit = 2s});
    try {
        Await(manager.CreateAsync(repo_, std::nullopt, "refs/pull/42/head", {}));
        FAIL() << "created";
    } catch (const GitTimeoutException& e) {
        const std::regex expected(
            "git fetch origin -- refs/pull/42/head:refs/velmorant/review/agent-[0-9a-f]{14} timed out after 2s");
        EXPECT_TRUE(std::regex_match(std::string(e.what()), expected)) << e.what();
    }
    EXPECT_TRUE(LeftoverProcesses(mark_).empty());
}

TEST_F(GitRunnerTest, CancellationEndsGitAndEverythingItStarted) {
    PutHangingGitFirstOnPath();
    Platform::Async::CancelSource cancel;
    auto pending = Support::Start(git_.RunAsync(repo_, {"status"}, 60s, cancel.Token()));
    // Only once the fake's children exist does the cancellation have something to end.
    (void)Support::WaitUntil([&] { return MarkedProcesses(mark_).size() >= 3; }, 2s, 10ms);
    cancel.Cancel();
    EXPECT_THROW(pending.get(), Platform::Async::OperationCancelledException);
    EXPECT_TRUE(LeftoverProcesses(mark_).empty());
}

}  // namespace
}  // namespace Velmorant::Tests::Worktrees
