// The child-process layer with real programs: start failures, exit states, signals to the child and
// its group, waits with limits and cancellation, reaping, inherited descriptors, environment, folder.
#include "platform/async/SystemClock.hpp"
#include "platform/process/ChildProcess.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/Await.hpp"

#include "support/TempFolder.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "platform/process/RunAsync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace Platform::Process {
namespace {

using Testing::Await;
using Velmorant::Tests::Support::TempFolder;
using namespace std::chrono_literals;

std::string ReadLine(asio::posix::stream_descriptor& pipe) {
    asio::streambuf buffer;
    asio::read_until(pipe, buffer, '\n');
    std::string line;
    std::istream(&buffer) >> line;
    return line;
}

ProcessResult RunCollecting(ProcessStartInfo info, std::optional<std::string> input = std::nullopt) {
    asio::io_context io;
    return Await(io,
                 RunAsync(std::move(info), std::move(input), std::nullopt, Platform::Async::SystemClock::Instance()));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ChildProcess, StartFailuresAreErrorsNotExitCodes) {
    TempFolder folder;
    const auto notExecutable = folder.Path() / "script.sh";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    const auto aFile = folder.Path() / "plain-file";
    std::ofstream(aFile) << "x";

    struct Case {
        std::string Name;
        ProcessStartInfo Info;
        std::string MessagePart;
        std::errc Code;
    };
    const Case cases[] = {
        {"bare name missing from PATH",
         {.Program = "velmorant-no-such-program"},
         "no such program on PATH",
         std::errc::no_such_file_or_directory},
        {"missing path",
         {.Program = (folder.Path() / "missing").string()},
         "No such file",
         std::errc::no_such_file_or_directory},
        {"not executable", {.Program = notExecutable.string()}, "Permission denied", std::errc::permission_denied},
        {"a folder", {.Program = folder.Path().string()}, "Permission denied", std::errc::permission_denied},
        {"missing working folder",
         {.Program = "true", .WorkingDirectory = folder.Path() / "gone"},
         "working folder",
         std::errc::no_such_file_or_directory},
        {"working folder is a file",
         {.Program = "true", .WorkingDirectory = aFile},
         "Not a directory",
         std::errc::not_a_directory},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        try {
            auto child = ChildProcess::Start(io.get_executor(), c.Info);
            ADD_FAILURE() << c.Name << ": started as pid " << child.Id();
        } catch (const ProcessStartException& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.MessagePart)) << c.Name;
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.Info.Program)) << c.Name;
            EXPECT_EQ(e.Code(), c.Code) << c.Name;
        }
    }
    EXPECT_EQ(io.run(), 0u) << "a failed start left work behind";
}

TEST(ChildProcess, TextThatCannotReachAProgramIsRefused) {
    asio::io_context io;
    const ProcessStartInfo cases[] = {
        {.Program = ""},
        {.Program = "true", .Arguments = {std::string("a\0b", 3)}},
        {.Program = "true", .SetEnvironment = {{"A=B", "x"}}},
        {.Program = "true", .SetEnvironment = {{"", "x"}}},
        {.Program = "true", .SetEnvironment = {{"A", std::string("x\0y", 3)}}},
    };
    for (const auto& info : cases) EXPECT_THROW(ChildProcess::Start(io.get_executor(), info), std::invalid_argument);
}

TEST(ChildProcess, ExitStatusTellsCodesFromSignals) {
    struct Case {
        std::vector<std::string> Arguments;
        ExitStatus Expected;
    };
    const Case cases[] = {
        {{"-c", "exit 0"}, {0, 0}},
        {{"-c", "exit 3"}, {3, 0}},
        {{"-c", "exit 255"}, {255, 0}},
        {{"-c", "kill -TERM $$"}, {128 + SIGTERM, SIGTERM}},
        {{"-c", "kill -KILL $$"}, {128 + SIGKILL, SIGKILL}},
        // SIGPIPE is default in the child although this test process ignores it.
        {{"-c", "kill -PIPE $$"}, {128 + SIGPIPE, SIGPIPE}},
    };
    IgnoreBrokenPipeSignal();
    asio::io_context io;
    for (const auto& c : cases) {
        auto child = ChildProcess::Start(io.get_executor(), {.Program = "sh", .Arguments = c.Arguments});
        const auto status = Await(io, child.WaitForExitAsync());
        EXPECT_EQ(status, c.Expected) << c.Arguments[1];
        EXPECT_EQ(child.TryGetExitStatus(), c.Expected);
        EXPECT_TRUE(Testing::IsReaped(child.Id()));
        EXPECT_FALSE(child.Terminate()) << "a reaped child must not be signalled";
    }
}

TEST(ChildProcess, ChildIgnoringSigtermIsEndedByKill) {
    asio::io_context io;
    auto child = ChildProcess::Start(
        io.get_executor(), {.Program = "sh",
                            .Arguments = {"-c", "trap '' TERM; echo ready; read line; echo survived; exec cat"},
                            .StandardInput = StdioMode::Pipe,
                            .StandardOutput = StdioMode::Pipe});
    Testing::KillOnExit guard(child);
    ASSERT_EQ(ReadLine(child.StandardOutput()), "ready");
    // An ignored signal is discarded when sent, so the line below is read after SIGTERM arrived.
    ASSERT_TRUE(child.Terminate());
    asio::write(child.StandardInput(), asio::buffer(std::string("go\n")));
    EXPECT_EQ(ReadLine(child.StandardOutput()), "survived");

    ASSERT_TRUE(child.Kill());
    EXPECT_EQ(Await(io, child.WaitForExitAsync()), (ExitStatus{128 + SIGKILL, SIGKILL}));
}

TEST(ChildProcess, GroupKillReachesGrandchildAfterTheChildExited) {
    asio::io_context io;
    // The grandchild keeps running in the child's group after the child has gone.
    auto child =
        ChildProcess::Start(io.get_executor(), {.Program = "sh",
                                                .Arguments = {"-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"},
                                                .StandardOutput = StdioMode::Pipe});
    Testing::KillOnExit guard(child);
    const pid_t grandchild = std::stoi(ReadLine(child.StandardOutput()));
    EXPECT_EQ(Await(io, child.WaitForExitAsync()).ExitCode, 0);
    ASSERT_TRUE(Testing::IsAlive(grandchild));
    EXPECT_FALSE(child.Kill()) << "the child itself is gone";

    EXPECT_TRUE(child.KillProcessGroup());
    EXPECT_TRUE(Testing::EndsWithin(grandchild, 10000));
}

TEST(ChildProcess, TimedWaitGivesUpAtTheLimitOfItsClockButLeavesTheChildRunning) {
    asio::io_context io;
    Platform::Async::ManualClock clock;
    auto child = ChildProcess::Start(io.get_executor(), {.Program = "sleep",
                                                         .Arguments = {"1000"},
                                                         .StandardOutput = StdioMode::Null,
                                                         .StandardError = StdioMode::Null});
    Testing::KillOnExit guard(child);
    std::thread timeKeeper([&] {
        const bool waiting = Velmorant::Tests::Support::WaitUntil([&] { return clock.PendingCount() == 1; });
        EXPECT_TRUE(waiting);
        clock.Advance(999s);
        EXPECT_EQ(clock.PendingCount(), 1u) << "the limit struck early";
        clock.Advance(1s);
    });
    EXPECT_THROW(Await(io, child.WaitForExitAsync(1000s, clock)), Platform::Async::TimeoutException);
    timeKeeper.join();
    EXPECT_TRUE(child.Signal(0)) << "the child should still be running";
    child.Kill();
    const auto status = Await(io, child.WaitForExitAsync(60s, clock));
    EXPECT_EQ(status.Signal, SIGKILL);
    // Reaped before: answered at once.
    EXPECT_EQ(Await(io, child.WaitForExitAsync(0s, Platform::Async::SystemClock::Instance())), status);
}

TEST(ChildProcess, CancelledWaitRaisesCancelledAndLeavesTheChildRunning) {
    asio::io_context io;
    auto child = ChildProcess::Start(io.get_executor(), {.Program = "sleep",
                                                         .Arguments = {"1000"},
                                                         .StandardOutput = StdioMode::Null,
                                                         .StandardError = StdioMode::Null});
    Testing::KillOnExit guard(child);
    // No slot kind: the wait's own token.
    for (const std::optional<asio::cancellation_type> type :
         {std::optional<asio::cancellation_type>{}, std::optional{asio::cancellation_type::terminal},
          std::optional{asio::cancellation_type::partial}, std::optional{asio::cancellation_type::total}}) {
        for (const bool timed : {false, true}) {
            asio::cancellation_signal cancel;
            Platform::Async::CancelSource source;
            std::exception_ptr error;
            auto wait = [&]() -> asio::awaitable<void> {
                if (timed)
                    co_await child.WaitForExitAsync(1000s, Platform::Async::SystemClock::Instance(), source.Token());
                else
                    co_await child.WaitForExitAsync(source.Token());
            };
            asio::co_spawn(io, wait(),
                           asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
            // Fired once the wait is pending: the spawned coroutine runs first on this one thread.
            asio::post(io, [&] {
                if (type)
                    cancel.emit(*type);
                else
                    source.Cancel();
            });
            io.run();
            io.restart();
            ASSERT_TRUE(error) << (type ? static_cast<int>(*type) : -1) << (timed ? " timed" : "");
            try {
                std::rethrow_exception(error);
            } catch (const Platform::Async::OperationCancelledException& e) {
                if (!type) {
                    EXPECT_TRUE(e.Token() == source.Token());
                }
            }
            EXPECT_TRUE(child.Signal(0));
        }
    }
    child.Kill();
    EXPECT_EQ(Await(io, child.WaitForExitAsync()).Signal, SIGKILL);
}

TEST(ChildProcess, EveryChildIsReapedAlsoWithoutAWait) {
    asio::io_context io;
    std::vector<pid_t> pids;
    {
        // Released at once: quick exits, and a reader whose input closes with the release.
        auto quick = ChildProcess::Start(io.get_executor(), {.Program = "true"});
        auto failing = ChildProcess::Start(io.get_executor(), {.Program = "sh", .Arguments = {"-c", "exit 9"}});
        auto reader = ChildProcess::Start(io.get_executor(), {.Program = "cat", .StandardInput = StdioMode::Pipe});
        auto detached = ChildProcess::Start(io.get_executor(), {.Program = "true"});
        detached.Detach();
        pids = {quick.Id(), failing.Id(), reader.Id(), detached.Id()};
    }
    // The context runs until the last background waiter is done.
    io.run();
    for (const pid_t pid : pids) EXPECT_TRUE(Testing::IsReaped(pid)) << pid;
}

TEST(ChildProcess, ChildSeesOnlyItsStandardDescriptors) {
    // Descriptors a daemon really has open and that are not close-on-exec: a listening socket and
    // a locked file.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    TempFolder folder;
    const int locked = ::open((folder.Path() / "held.lock").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::flock(locked, LOCK_EX | LOCK_NB), 0);

    for (const auto mode : {StdioMode::Null, StdioMode::Pipe}) {
        ProcessStartInfo info{.Program = "sh", .Arguments = {"-c", "ls /proc/$$/fd"}, .StandardInput = mode};
        const auto result =
            RunCollecting(info, mode == StdioMode::Pipe ? std::optional<std::string>("") : std::nullopt);
        EXPECT_EQ(result.StandardOutput, "0\n1\n2\n");
    }
    ::close(locked);
    ::close(listener);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndEmptyMask) {
    IgnoreBrokenPipeSignal();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto result = RunCollecting({.Program = "grep", .Arguments = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Only the classic signals count: glibc keeps its two internal real-time signals ignored itself.
    const auto lines = Lines(result.StandardOutput);
    ASSERT_EQ(lines.size(), 2u) << result.StandardOutput;
    for (const auto& line : lines) {
        const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        EXPECT_EQ(mask & 0x7FFFFFFFull, 0u) << line;
    }
}

TEST(ChildProcess, EnvironmentChangesApplyOverTheCurrentOne) {
    ::setenv("VELMORANT_TEST_KEPT", "kept", 1);
    ::setenv("VELMORANT_TEST_REMOVED", "removed", 1);
    ::setenv("VELMORANT_TEST_REPLACED", "old", 1);
    const auto result =
        RunCollecting({.Program = "env",
                       .SetEnvironment = {{"VELMORANT_TEST_REPLACED", "new"}, {"VELMORANT_TEST_ADDED", "a=b c"}},
                       .RemoveEnvironment = {"VELMORANT_TEST_REMOVED", "VELMORANT_TEST_NEVER_SET"}});
    std::vector<std::string> ours;
    for (const auto& line : Lines(result.StandardOutput))
        if (line.rfind("VELMORANT_TEST_", 0) == 0) ours.push_back(line);
    EXPECT_THAT(ours, ::testing::UnorderedElementsAre("VELMORANT_TEST_KEPT=kept", "VELMORANT_TEST_REPLACED=new",
                                                      "VELMORANT_TEST_ADDED=a=b c"));
    EXPECT_THAT(Lines(result.StandardOutput), ::testing::Contains(::testing::StartsWith("PATH=")));
}

TEST(ChildProcess, RunsInTheGivenWorkingFolderWithArgumentsUntouched) {
    TempFolder folder;
    const auto canonical = std::filesystem::canonical(folder.Path()).string();
    const auto result =
        RunCollecting({.Program = "sh",
                       .Arguments = {"-c", "pwd; printf '%s|' \"$@\"", "sh", "two words", "$HOME", "*", ""},
                       .WorkingDirectory = folder.Path()});
    EXPECT_EQ(result.StandardOutput, canonical + "\ntwo words|$HOME|*||");
}

std::set<int> OpenDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SanitizerNeedsDescriptors = true;
#else
constexpr bool SanitizerNeedsDescriptors = false;
#endif
#else
constexpr bool SanitizerNeedsDescriptors = false;
#endif

TEST(ChildProcess, RunningOutOfDescriptorsFailsCleanly) {
    if (SanitizerNeedsDescriptors)
        GTEST_SKIP() << "UBSan's vptr check probes memory through a pipe and misreports without spare descriptors";
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    asio::io_context io;
    // The reactor opens its own descriptors on first use; open them before counting.
    asio::steady_timer reactorPrimer(io);
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
    // From no descriptor to spare up to enough for every pipe: each start either works or fails
    // with an error, and never leaves a descriptor or an unreaped child behind.
    int failures = 0;
    for (int spare = 0; spare <= 8; ++spare) {
        const auto before = OpenDescriptors();
        rlimit limited = original;
        limited.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
        std::optional<ChildProcess> child;
        try {
            child.emplace(ChildProcess::Start(io.get_executor(), {.Program = "sh",
                                                                  .Arguments = {"-c", "exit 0"},
                                                                  .StandardInput = StdioMode::Pipe,
                                                                  .StandardOutput = StdioMode::Pipe,
                                                                  .StandardError = StdioMode::Pipe}));
        } catch (const ProcessStartException& e) {
            ++failures;
            EXPECT_THAT(e.what(), ::testing::HasSubstr("'sh'"));
        }
        ::setrlimit(RLIMIT_NOFILE, &original);
        if (child) {
            EXPECT_EQ(Await(io, child->WaitForExitAsync()).ExitCode, 0);
            child.reset();
        }
        EXPECT_EQ(OpenDescriptors(), before) << "spare " << spare;
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "an unreaped child, spare " << spare;
    }
    EXPECT_GT(failures, 0) << "the limit never bit";
}

TEST(ChildProcess, OnlyPipedStreamsHaveParentEnds) {
    asio::io_context io;
    auto child = ChildProcess::Start(io.get_executor(), {.Program = "true", .StandardError = StdioMode::Pipe});
    EXPECT_FALSE(child.StandardInput().is_open());
    EXPECT_FALSE(child.StandardOutput().is_open());
    EXPECT_TRUE(child.StandardError().is_open());
    Await(io, child.WaitForExitAsync());
}

}  // namespace
}  // namespace Platform::Process
