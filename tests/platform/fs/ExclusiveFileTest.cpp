// Exclusive advisory locks: held and refused between opens and processes, released on close, and
// never kept alive by a child started while the lock was held.
#include "platform/async/SystemClock.hpp"
#include "platform/fs/ExclusiveFile.hpp"
#include "support/Await.hpp"

#include "support/TempFolder.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/process/RunAsync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Platform::Fs {
namespace {

using Velmorant::Tests::Support::ReadWholeFile;
using Velmorant::Tests::Support::TempFolder;
namespace asio = boost::asio;

// Runs the util-linux flock program on path without waiting: its exit code tells whether another
// process could take the lock at that moment.
int LockExitCodeInAnotherProcess(const std::filesystem::path& path) {
    asio::io_context io;
    Process::ProcessStartInfo info{.Program = "flock",
                                   .Arguments = {"--nonblock", "--conflict-exit-code", "7", path.string(), "true"}};
    auto future = Velmorant::Tests::Support::Start(
        Process::RunAsync(info, std::nullopt, std::nullopt, Platform::Async::SystemClock::Instance()),
        io.get_executor());
    io.run();
    return future.get().Exit.ExitCode;
}

TEST(ExclusiveFile, SecondOpenIsRefusedUntilTheFirstIsReleased) {
    TempFolder folder;
    const auto path = folder.Path() / "daemon.lock";
    auto first = ExclusiveFile::TryOpen(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(ExclusiveFile::TryOpen(path));
    EXPECT_EQ(LockExitCodeInAnotherProcess(path), 7);

    first->Release();
    first->Release();
    EXPECT_FALSE(first->IsHeld());
    EXPECT_EQ(LockExitCodeInAnotherProcess(path), 0);
    auto second = ExclusiveFile::TryOpen(path);
    EXPECT_TRUE(second);
}

TEST(ExclusiveFile, DestructionAndMoveKeepExactlyOneOwner) {
    TempFolder folder;
    const auto path = folder.Path() / "daemon.lock";
    {
        auto held = ExclusiveFile::TryOpen(path);
        ASSERT_TRUE(held);
        ExclusiveFile moved = std::move(*held);
        EXPECT_FALSE(held->IsHeld());
        EXPECT_TRUE(moved.IsHeld());
        EXPECT_FALSE(ExclusiveFile::TryOpen(path));
    }
    EXPECT_TRUE(ExclusiveFile::TryOpen(path));
}

TEST(ExclusiveFile, ReplaceContentCutsTheOldContent) {
    TempFolder folder;
    const auto path = folder.Path() / "daemon.lock";
    std::ofstream(path) << "an older and much longer instance id\n";
    auto lock = ExclusiveFile::TryOpen(path);
    ASSERT_TRUE(lock);
    lock->ReplaceContent("0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(ReadWholeFile(path), "0123456789abcdef0123456789abcdef\n");
}

TEST(ExclusiveFile, OtherFailuresRaiseInsteadOfLookingHeld) {
    TempFolder folder;
    EXPECT_THROW(ExclusiveFile::TryOpen(folder.Path() / "missing" / "x.lock"), std::filesystem::filesystem_error);
    EXPECT_THROW(ExclusiveFile::TryOpen(folder.Path() / "x.lock", O_WRONLY), std::filesystem::filesystem_error);
}

TEST(ExclusiveFile, ChildStartedWhileHeldDoesNotKeepTheLock) {
    TempFolder folder;
    const auto path = folder.Path() / "daemon.lock";
    auto lock = ExclusiveFile::TryOpen(path);
    ASSERT_TRUE(lock);

    asio::io_context io;
    // A long-lived child: it blocks reading its standard input until the test closes it.
    Process::ProcessStartInfo info{.Program = "sh",
                                   .Arguments = {"-c", "echo started; cat >/dev/null"},
                                   .StandardInput = Process::StdioMode::Pipe,
                                   .StandardOutput = Process::StdioMode::Pipe};
    auto child = Process::ChildProcess::Start(io.get_executor(), info);
    asio::streambuf line;
    asio::read_until(child.StandardOutput(), line, '\n');

    lock->Release();
    EXPECT_TRUE(ExclusiveFile::TryOpen(path)) << "the running child still holds the lock";

    child.StandardInput().close();
    auto exited = Velmorant::Tests::Support::Start(child.WaitForExitAsync(), io.get_executor());
    io.run();
    EXPECT_EQ(exited.get().ExitCode, 0);
}

}  // namespace
}  // namespace Platform::Fs
