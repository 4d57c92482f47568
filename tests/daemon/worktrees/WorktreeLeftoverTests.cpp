// Worktrees left by a daemon killed with SIGKILL: the next run of the same name, once it holds the
// name lock, removes the worktrees, branches and fetched refs that the journal beside the lock lists;
// at last the real daemon binary does so at start-up against the fake server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <poll.h>

#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"
#include "support/Await.hpp"
#include "daemon/worktrees/GitTestSupport.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/process/ChildProcess.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/DaemonLock.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Tests::Worktrees {
namespace {

using Cli::Daemon::DaemonLock;
using Cli::Daemon::Services::WorktreeManager;

// Lines of the child's standard output up to "ready" (or its end).
std::vector<std::string> ReadUntilReady(int fd) {
    std::string text;
    char chunk[4096];
    while (text.find("ready\n") == std::string::npos) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 120000) != 1) break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WorktreeLeftoverTest : public GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        // The stand-in and the daemon are processes of their own: they read the daemons folder
        // from this HOME, the test from the same folder through its own paths.
        ::setenv("HOME", Sub("home").c_str(), 1);
        fs::create_directories(Sub("home"));
    }

    Cli::Core::DaemonLockPaths LockPaths() const {
        return Cli::Core::DaemonLockPaths(Cli::Core::PathHelpers(std::make_shared<Cli::Core::UserEnvironment>(
            Cli::Core::UserEnvironment::Variables{{"HOME", Sub("home")}})));
    }

    // Runs the stand-in daemon under the name until it has made one worktree of each mode, then
    // kills it with SIGKILL; the paths of what it left.
    std::vector<std::string> LeaveWorktreesAsAKilledDaemon(const std::string& name) {
        WriteText(Sub("plain/file.txt"), "x\n");
        boost::asio::io_context io;
        Platform::Process::ProcessStartInfo info;
        info.Program = WORKTREE_LEFTOVER_CHILD;
        info.Arguments = {name, repo_, Sub("plain")};
        info.StandardOutput = Platform::Process::StdioMode::Pipe;
        auto child = Platform::Process::ChildProcess::Start(io.get_executor(), info);
        Platform::Process::Testing::KillOnExit killOnExit(child);
        auto lines = ReadUntilReady(child.StandardOutput().native_handle());
        EXPECT_EQ(lines.size(), 4u);
        if (lines.size() != 4u || lines.back() != "ready") return {};
        lines.pop_back();
        EXPECT_TRUE(child.Kill());
        const auto status = Platform::Process::Testing::Await(io, child.WaitForExitAsync());
        EXPECT_EQ(status.Signal, SIGKILL);
        for (const auto& path : lines) EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_NE(OwnRefs(), "");
        return lines;
    }
};

TEST_F(WorktreeLeftoverTest, TheNextRunOfTheSameNameRemovesWhatAKilledRunLeft) {
    const auto lines = LeaveWorktreesAsAKilledDaemon("Laptop");
    ASSERT_EQ(lines.size(), 3u);

    // Another name's run leaves them alone: its journal is its own.
    {
        auto other = DaemonLock::TryAcquire(LockPaths(), "desktop");
        ASSERT_TRUE(other);
        Cli::Daemon::DaemonConfig config;
        Platform::Log::LoggerFactory loggers;
        WorktreeManager manager(config, loggers.CreateLogger("test"), Platform::Async::SystemClock::Instance(),
                                {.JournalPath = other->WorktreeJournalPath()});
        Await(manager.CleanupOrphanedAsync());
        for (const auto& path : lines) EXPECT_TRUE(fs::exists(path)) << path;
    }

    auto lock = DaemonLock::TryAcquire(LockPaths(), "laptop");
    ASSERT_TRUE(lock) << "the killed run's lock is free";
    EXPECT_TRUE(fs::exists(lock->WorktreeJournalPath()));
    Cli::Daemon::DaemonConfig config;
    Platform::Log::LoggerFactory loggers;
    WorktreeManager manager(config, loggers.CreateLogger("test"), Platform::Async::SystemClock::Instance(),
                            {.JournalPath = lock->WorktreeJournalPath()});
    Await(manager.CleanupOrphanedAsync());
    for (const auto& path : lines) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(".tessarine"), std::string::npos);
    EXPECT_FALSE(fs::exists(lock->WorktreeJournalPath()));
}

TEST_F(WorktreeLeftoverTest, TheDaemonRemovesAtStartUpWhatAKilledRunOfItsNameLeft) {
    const auto lines = LeaveWorktreesAsAKilledDaemon("laptop");
    ASSERT_EQ(lines.size(), 3u);

    boost::asio::thread_pool pool(2);
    FakeServer::FakeTessarineServer server(pool.get_executor());
    server.Start();
    Platform::Process::ProcessStartInfo info;
    info.Program = VELMORANT_DAEMON_BINARY;
    info.Arguments = {"--server-url", server.BaseUrl(), "--name", "laptop"};
    info.SetEnvironment = {{"VELMORANT_CONFIG_DIR", Sub("home/cfg")}};
    info.RemoveEnvironment = {"VELMORANT_URL", "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                              "HTTP_PROXY",    "HTTPS_PROXY",       "http_proxy",
                              "https_proxy"};
    boost::asio::io_context io;
    auto daemon = Platform::Process::ChildProcess::Start(io.get_executor(), info);
    Platform::Process::Testing::KillOnExit killOnExit(daemon);
    ASSERT_TRUE(server.WaitForCall("DaemonConnect", 1, std::chrono::seconds(60)));
    const auto journal = Sub("home/.config/velmorant/daemons/laptop.worktrees");
    // Checked one by one below.
    (void)Support::WaitUntil([&] { return !fs::exists(journal) && OwnRefs() == ""; }, std::chrono::seconds(60),
                             std::chrono::milliseconds(100));
    for (const auto& path : lines) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_FALSE(fs::exists(journal));

    ASSERT_TRUE(daemon.Terminate());
    EXPECT_EQ(Platform::Process::Testing::Await(io, daemon.WaitForExitAsync()).ExitCode, 0);
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

}  // namespace
}  // namespace Velmorant::Tests::Worktrees
