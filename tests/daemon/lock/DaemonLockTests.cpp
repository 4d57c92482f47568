// The daemon-name lock against real files, real forks and a real child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"
#include "platform/process/ChildProcess.hpp"
#include "support/TempFolder.hpp"
#include "velmorant-daemon/DaemonLock.hpp"

using Velmorant::Cli::Core::DaemonLockPaths;
using Velmorant::Cli::Daemon::DaemonLock;
using Velmorant::Tests::Support::ReadWholeFile;
using Velmorant::Tests::Support::WriteWholeFile;
namespace fs = std::filesystem;

namespace {

// Each test has a HOME of its own, so the daemons folder is the test's own.
class DaemonLockTest : public ::testing::Test {
protected:
    // Runs TryAcquire in a forked process: 0 acquired, 1 refused, 2 raised.
    int AcquireInOtherProcess(const std::string& name) const {
        const pid_t pid = fork();
        if (pid == 0) {
            int code = 2;
            try {
                code = DaemonLock::TryAcquire(paths_, name) ? 0 : 1;
            } catch (...) {
            }
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Velmorant::Tests::Support::TempFolder folder_;
    const std::string home_ = folder_.Path().string();
    const DaemonLockPaths paths_{
        Velmorant::Cli::Core::PathHelpers(std::make_shared<Velmorant::Cli::Core::UserEnvironment>(
            Velmorant::Cli::Core::UserEnvironment::Variables{{"HOME", home_}}))};
};

TEST_F(DaemonLockTest, AcquisitionWritesInstanceIdAndPidFile) {
    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->LockFilePath(), paths_.LockPath("laptop"));

    const auto lockContent = ReadWholeFile(lock->LockFilePath());
    ASSERT_EQ(lockContent.size(), 33u);
    EXPECT_EQ(lockContent, lock->InstanceId() + "\n");
    EXPECT_EQ(lock->InstanceId().find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto pidContent = ReadWholeFile(lock->PidFilePath());
    const auto newline = pidContent.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(pidContent.substr(0, newline), std::to_string(getpid()));
    const auto ticks = std::stoll(pidContent.substr(newline + 1));
    // Started within the last day, in 100 ns ticks since 0001-01-01 UTC.
    const auto nowTicks = 621'355'968'000'000'000LL + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                              .count() /
                                                          100;
    EXPECT_LE(ticks, nowTicks);
    EXPECT_GT(ticks, nowTicks - 864'000'000'000LL);
    EXPECT_NE(pidContent.back(), '\n');
}

TEST_F(DaemonLockTest, SecondHolderIsRefusedAndChangesNothing) {
    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);
    const auto lockBefore = ReadWholeFile(lock->LockFilePath());
    const auto pidBefore = ReadWholeFile(lock->PidFilePath());

    EXPECT_EQ(AcquireInOtherProcess("laptop"), 1);
    // Names that sanitise alike share one lock.
    EXPECT_EQ(AcquireInOtherProcess("LAPTOP"), 1);
    EXPECT_EQ(AcquireInOtherProcess("other"), 0);

    EXPECT_EQ(ReadWholeFile(lock->LockFilePath()), lockBefore);
    EXPECT_EQ(ReadWholeFile(lock->PidFilePath()), pidBefore);
}

TEST_F(DaemonLockTest, LeftoversOfAKilledDaemonDoNotBlock) {
    fs::create_directories(paths_.DaemonsDirectory());
    WriteWholeFile(paths_.LockPath("laptop"), "0123456789abcdef0123456789abcdef\n");
    WriteWholeFile(paths_.PidPath("laptop"), "999999\n1");

    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);
    EXPECT_EQ(ReadWholeFile(lock->LockFilePath()), lock->InstanceId() + "\n");
    EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(lock->PidFilePath()));
}

TEST_F(DaemonLockTest, ReleaseKeepsLockFileAndFreesTheName) {
    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);
    const auto lockPath = lock->LockFilePath();
    const auto pidPath = lock->PidFilePath();
    lock->Dispose();
    lock->Dispose();

    EXPECT_TRUE(fs::exists(lockPath));
    EXPECT_FALSE(fs::exists(pidPath));
    EXPECT_EQ(AcquireInOtherProcess("laptop"), 0);
}

TEST_F(DaemonLockTest, ReleaseDeletesOnlyThisProcessesPidFile) {
    const auto self = std::to_string(getpid());
    struct Case {
        std::string content;
        bool deleted;
    };
    const Case cases[] = {
        {"1\n2", false},
        {self, true},
        {"  " + self + "\r\n123", true},
        {"\n\n" + self + "\n", true},
        {"+" + self, true},
        {"garbage", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto lock = DaemonLock::TryAcquire(paths_, "laptop");
        ASSERT_TRUE(lock);
        WriteWholeFile(lock->PidFilePath(), c.content);
        const auto pidPath = lock->PidFilePath();
        lock->Dispose();
        EXPECT_EQ(!fs::exists(pidPath), c.deleted) << "pid file content: '" << c.content << "'";
        fs::remove(pidPath);
    }
}

TEST_F(DaemonLockTest, MovedFromLockDoesNotReleaseTwice) {
    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);
    DaemonLock moved = std::move(*lock);
    lock.reset();
    EXPECT_TRUE(fs::exists(moved.PidFilePath()));
    EXPECT_EQ(AcquireInOtherProcess("laptop"), 1);
}

// A daemon killed while an agent it started still runs must not leave the name locked.
TEST_F(DaemonLockTest, ChildStartedWhileLockedDoesNotKeepTheLock) {
    auto lock = DaemonLock::TryAcquire(paths_, "laptop");
    ASSERT_TRUE(lock);

    boost::asio::io_context io;
    Platform::Process::ProcessStartInfo info;
    info.Program = "sleep";
    info.Arguments = {"30"};
    auto child = Platform::Process::ChildProcess::Start(io.get_executor(), info);

    lock->Dispose();
    EXPECT_EQ(AcquireInOtherProcess("laptop"), 0);

    child.KillProcessGroup();
    io.run_for(std::chrono::seconds(1));
}

}  // namespace
