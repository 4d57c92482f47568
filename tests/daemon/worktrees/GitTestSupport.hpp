// Helpers of the worktree tests: real repositories in temporary folders (a bare origin holding
// refs/pull/42/head), synchronous git for set-up and checks, and the search for processes a test
// left behind. Each helper belongs to one test thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/services/TempHome.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "support/Await.hpp"
#include "platform/process/RunAsync.hpp"

namespace Velmorant::Tests::Worktrees {

namespace fs = std::filesystem;

using Velmorant::Tests::Support::Await;

// git for the tests' own set-up and checks: its standard output, trimmed of the final line feed.
inline std::string Git(const std::string& folder, std::vector<std::string> arguments, int* exitCode = nullptr) {
    Platform::Process::ProcessStartInfo info;
    info.Program = "git";
    info.Arguments = std::move(arguments);
    info.WorkingDirectory = folder;
    auto result = Await(Platform::Process::RunAsync(info, std::nullopt, std::chrono::seconds(60),
                                                    Platform::Async::SystemClock::Instance()));
    if (exitCode != nullptr)
        *exitCode = result.Exit.ExitCode;
    else
        EXPECT_EQ(result.Exit.ExitCode, 0) << "git in " << folder << ": " << result.StandardError;
    auto& out = result.StandardOutput;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline bool GitSucceeds(const std::string& folder, std::vector<std::string> arguments) {
    int code = 0;
    Git(folder, std::move(arguments), &code);
    return code == 0;
}

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// git reads its global configuration from `file`, given `text`, and no system configuration, so
// that a test's commits carry the identity it chose whatever the machine's git is set to.
inline void UseGitConfig(const std::string& file, const std::string& text) {
    WriteText(file, text);
    ::setenv("GIT_CONFIG_GLOBAL", file.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Processes started by this test (they inherit its mark) other than the test itself, and its
// children of any state (zombies included), as one look at /proc finds them.
inline std::vector<pid_t> MarkedProcesses(const std::string& mark) {
    std::vector<pid_t> found;
    for (const pid_t pid : Platform::Process::Testing::ProcessesMarkedWith(mark))
        if (pid != ::getpid()) found.push_back(pid);
    for (const pid_t pid : Platform::Process::Testing::ChildrenOf(::getpid())) found.push_back(pid);
    return found;
}

// What is still there after a while for background reaping; empty when everything has ended.
inline std::vector<pid_t> LeftoverProcesses(const std::string& mark) {
    std::vector<pid_t> left;
    (void)Support::WaitUntil(
        [&] {
            left = MarkedProcesses(mark);
            return left.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    return left;
}

// A temporary folder with a repository ("repo", one commit on main, origin set) and its bare
// origin ("origin.git", holding main and refs/pull/42/head one commit ahead). git's identity comes
// from a global configuration of the fixture's own; every process started carries the test's mark.
class GitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mark_ = "VELMORANT_WORKTREE_TEST=" + Platform::Fs::NewRandomId();
        ::setenv("VELMORANT_WORKTREE_TEST", mark_.substr(mark_.find('=') + 1).c_str(), 1);
        UseGitConfig(
            Sub("gitconfig"),
            "[user]\n\tname = Worktree Test\n\temail = worktree@test.invalid\n[init]\n\tdefaultBranch = main\n");
        repo_ = Sub("repo");
        origin_ = Sub("origin.git");
        fs::create_directories(repo_);
        Git(folder_.Path(), {"init", "-q", "--bare", origin_});
        Git(repo_, {"init", "-q"});
        WriteText(fs::path(repo_) / "README.md", "hello\n");
        Git(repo_, {"add", "-A"});
        Git(repo_, {"commit", "-q", "-m", "first"});
        Git(repo_, {"remote", "add", "origin", origin_});
        Git(repo_, {"push", "-q", "origin", "main"});
        // The pull request's head exists only in origin, as on a hosting service.
        WriteText(fs::path(repo_) / "change.txt", "pull request\n");
        Git(repo_, {"add", "-A"});
        Git(repo_, {"commit", "-q", "-m", "pull request"});
        pullRequestCommit_ = Git(repo_, {"rev-parse", "HEAD"});
        Git(repo_, {"push", "-q", "origin", "HEAD:refs/pull/42/head"});
        Git(repo_, {"reset", "-q", "--hard", "HEAD~1"});
        mainCommit_ = Git(repo_, {"rev-parse", "HEAD"});
    }

    void TearDown() override { EXPECT_TRUE(LeftoverProcesses(mark_).empty()) << "a process of this test outlived it"; }

    std::string Sub(const std::string& name) const { return folder_.Sub(name); }

    // Branches and refs a worktree may leave in the repository.
    std::string OwnRefs() const {
        return Git(repo_, {"for-each-ref", "--format=%(refname)", "refs/heads/tessarine", "refs/velmorant"});
    }

    TempFolder folder_;
    std::string mark_;
    std::string repo_;
    std::string origin_;
    std::string mainCommit_;
    std::string pullRequestCommit_;
};

}  // namespace Velmorant::Tests::Worktrees
