// Running children to their end: concurrent pipes, input the child refuses, time limits and
// cancellation that take the whole process group down, and many runs on a thread pool.
#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/Await.hpp"

#include "support/TempFolder.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "platform/process/ProcessTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

namespace Platform::Process {
namespace {

using Testing::Await;
using Velmorant::Tests::Support::TempFolder;
using namespace std::chrono_literals;

constexpr std::size_t FloodBytes = 3 * 1024 * 1024;

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::vector<pid_t> ReadPids(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

TEST(RunAsync, ChildFloodingStderrBeforeReadingStdinDoesNotDeadlock) {
    asio::io_context io;
    const std::string input = Pattern(FloodBytes);
    // Several megabytes to standard error first fill its pipe many times over; only then is the
    // input read, and echoed back, more than a pipe's worth again.
    ProcessStartInfo info{.Program = "sh", .Arguments = {"-c", "head -c 3145728 /dev/zero >&2; cat"}};
    const auto result = Await(io, RunAsync(info, input, 60s, Platform::Async::SystemClock::Instance()));
    EXPECT_EQ(result.Exit, (ExitStatus{0, 0}));
    EXPECT_EQ(result.StandardError.size(), FloodBytes);
    EXPECT_TRUE(result.StandardOutput == input) << "output of " << result.StandardOutput.size() << " bytes";
    EXPECT_FALSE(result.StandardInputError);
}

TEST(RunAsync, InputRefusedByTheChildIsReportedNotFatal) {
    IgnoreBrokenPipeSignal();
    asio::io_context io;
    ProcessStartInfo info{.Program = "sh", .Arguments = {"-c", "exec 0<&-; echo closed; exit 4"}};
    const auto result =
        Await(io, RunAsync(info, Pattern(FloodBytes), std::nullopt, Platform::Async::SystemClock::Instance()));
    EXPECT_EQ(result.StandardInputError, asio::error::broken_pipe);
    EXPECT_EQ(result.StandardOutput, "closed\n");
    EXPECT_EQ(result.Exit.ExitCode, 4);
}

TEST(RunAsync, TimeLimitOnTheGivenClockKillsTheWholeProcessGroup) {
    TempFolder folder;
    const auto pidFile = folder.Path() / "pids";
    asio::io_context io;
    Platform::Async::ManualClock clock;
    // The child and a grandchild that holds standard output open; both must go.
    ProcessStartInfo info{.Program = "sh",
                          .Arguments = {"-c", "sleep 1000 & echo $! > \"$1\"; echo started; echo $$ >> \"$1\"; wait",
                                        "sh", pidFile.string()}};
    // Time moves only once both are running, and then by the whole limit at once.
    std::atomic<bool> advanced{false};
    std::thread timeKeeper([&] {
        const bool ready = Velmorant::Tests::Support::WaitUntil(
            [&] { return clock.PendingCount() == 1 && ReadPids(pidFile).size() == 2; });
        // The reader takes "started" off the pipe on its own schedule, and what it has not read
        // when the limit strikes ends with the run; give it that moment.
        if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        clock.Advance(ready ? 1000s : 0s);
        advanced = ready;
    });
    std::optional<ProcessResult> partial;
    std::string message;
    try {
        Await(io, RunAsync(info, std::nullopt, 1000s, clock));
    } catch (const ProcessTimeoutException& e) {
        message = e.what();
        partial = e.Partial;
    }
    timeKeeper.join();
    ASSERT_TRUE(advanced) << "the child did not get going";
    ASSERT_TRUE(partial) << "the run did not time out";
    EXPECT_EQ(message, "sh did not end within 1000 s.");
    const auto pids = ReadPids(pidFile);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(partial->StandardOutput, "started\n") << "output before the limit is kept";
    for (const pid_t pid : pids) EXPECT_TRUE(Testing::EndsWithin(pid, 10000)) << pid;
    EXPECT_TRUE(Testing::IsReaped(pids[1])) << "the killed child was left a zombie";
}

TEST(RunAsync, CancellationKillsTheWholeProcessGroupAndRaises) {
    using namespace asio::experimental::awaitable_operators;
    TempFolder folder;
    const auto pidFile = folder.Path() / "pids";
    asio::io_context io;
    ProcessStartInfo info{
        .Program = "sh",
        .Arguments = {"-c", "sleep 1000 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait", "sh", pidFile.string()}};
    // The caller's own deadline, raced against the run: when it wins, the run is cancelled.
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, 1s);
        auto running = RunAsync(info, std::nullopt, std::nullopt, Platform::Async::SystemClock::Instance());
        auto waiting = deadline.async_wait(asio::use_awaitable);
        auto winner = co_await (std::move(running) || std::move(waiting));
        EXPECT_EQ(winner.index(), 1u);
    };
    Await(io, race());
    const auto pids = ReadPids(pidFile);
    ASSERT_EQ(pids.size(), 2u);
    for (const pid_t pid : pids) EXPECT_TRUE(Testing::EndsWithin(pid, 10000)) << pid;
    EXPECT_TRUE(Testing::IsReaped(pids[1]));

    // Cancelled by its token or by the awaiting coroutine's slot, even before the child got going,
    // the run raises OperationCancelledException and leaves nothing behind. No slot kind: the token.
    const std::string mark = "VELMORANT_TEST_MARK=" + std::to_string(::getpid()) + "-cancel";
    const std::pair<bool, std::optional<asio::cancellation_type>> cases[] = {{true, std::nullopt},
                                                                             {false, std::nullopt},
                                                                             {true, asio::cancellation_type::terminal},
                                                                             {false, asio::cancellation_type::terminal},
                                                                             {false, asio::cancellation_type::partial},
                                                                             {false, asio::cancellation_type::total}};
    for (const auto& [early, type] : cases) {
        asio::cancellation_signal cancel;
        Platform::Async::CancelSource source;
        std::exception_ptr error;
        ProcessStartInfo sleeper{.Program = "sh",
                                 .Arguments = {"-c", "sleep 1000 & wait"},
                                 .SetEnvironment = {{"VELMORANT_TEST_MARK", mark.substr(mark.find('=') + 1)}}};
        const auto fire = [&, type = type] {
            if (type)
                cancel.emit(*type);
            else
                source.Cancel();
        };
        asio::co_spawn(
            io,
            RunAsync(sleeper, std::nullopt, std::nullopt, Platform::Async::SystemClock::Instance(),
                     InputFailure::IsReported, source.Token()),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ProcessResult) { error = e; }));
        if (early)
            fire();
        else
            asio::post(io, [&] { asio::post(io, fire); });
        io.run();
        io.restart();
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const Platform::Async::OperationCancelledException& e) {
            if (!type) {
                EXPECT_TRUE(e.Token() == source.Token());
            }
        }
        for (const pid_t pid : Testing::ProcessesMarkedWith(mark))
            EXPECT_TRUE(Testing::EndsWithin(pid, 10000)) << "left running: " << pid;
    }
}

TEST(RunAsync, ManyRunsOnAThreadPoolKeepTheirOutputsApart) {
    constexpr int Runs = 12;
    asio::thread_pool pool(4);
    std::vector<std::future<ProcessResult>> futures;
    for (int i = 0; i < Runs; ++i) {
        ProcessStartInfo info{
            .Program = "sh",
            .Arguments = {"-c", "head -c 200000 /dev/zero >&2; cat; exit \"$1\"", "sh", std::to_string(i)}};
        futures.push_back(Velmorant::Tests::Support::Start(
            RunAsync(info, Pattern(100000 + i), 60s, Platform::Async::SystemClock::Instance()), pool));
    }
    for (int i = 0; i < Runs; ++i) {
        const auto result = futures[i].get();
        EXPECT_EQ(result.Exit.ExitCode, i);
        EXPECT_EQ(result.StandardOutput.size(), 100000u + i);
        EXPECT_EQ(result.StandardError.size(), 200000u);
    }
    pool.join();
}

TEST(RunAsync, StartFailureRaisesBeforeAnythingRuns) {
    asio::io_context io;
    EXPECT_THROW(Await(io, RunAsync({.Program = "velmorant-no-such-program"}, std::string("x"), 1s,
                                    Platform::Async::SystemClock::Instance())),
                 ProcessStartException);
}

}  // namespace
}  // namespace Platform::Process
