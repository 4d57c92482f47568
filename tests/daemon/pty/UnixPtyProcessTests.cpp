// Programs on real pseudo-terminals with the fake agent: output byte for byte, the child's
// environment, size and descriptors, failed starts, exit codes, termination windows, the grandchild
// that keeps the terminal open, bounded writes, disposal, and no zombie after any of them.
#include "velmorant-daemon/Pty/NoopPtyProcess.hpp"
#include "support/Await.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcessFactory.hpp"

#include "daemon/pty/PtyTestSupport.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "support/ProcessState.hpp"
#include "support/Stopwatch.hpp"
#include "support/TempFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Velmorant::Cli::Daemon::Pty::Unix {
namespace {

using namespace std::chrono_literals;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;
using Testing::AgentRecord;
using Testing::Await;
using Testing::FakeClaude;
using ::testing::HasSubstr;
using Testing::OutputReader;
using Testing::Pseudorandom;
using Testing::ReapedWithin;
using Testing::SignalsByNumber;
using Velmorant::Tests::Support::TempFolder;

class UnixPtyProcessTest : public ::testing::Test {
protected:
    std::unique_ptr<UnixPtyProcess> Start(const std::string& scenario, PtyEnvironment extra = {},
                                          UnixPtyProcessOptions options = {}, std::uint16_t columns = 120,
                                          std::uint16_t rows = 40,
                                          Platform::Async::IClock& clock = Platform::Async::SystemClock::Instance()) {
        PtyEnvironment environment{{"FAKE_AGENT_SCENARIO", scenario}, {"FAKE_AGENT_RECORD", RecordPath()}};
        environment.insert(environment.end(), extra.begin(), extra.end());
        auto process = UnixPtyProcess::Spawn(FakeClaude, {"--print", "a prompt"}, folder_.Path().string(), environment,
                                             columns, rows, clock, options);
        pids_.push_back(process->Pid());
        return process;
    }

    std::string RecordPath() const { return (folder_.Path() / "record.txt").string(); }
    AgentRecord Record() const { return AgentRecord::Read(RecordPath()); }

    void TearDown() override {
        for (const pid_t pid : pids_) EXPECT_TRUE(ReapedWithin(pid)) << "child " << pid << " left unreaped";
    }

    TempFolder folder_;
    std::vector<pid_t> pids_;
};

TEST_F(UnixPtyProcessTest, RandomBinaryOutputArrivesByteForByteInChunksOfAtMost4096) {
    constexpr std::size_t Total = 700000;
    auto process = Start("binary", {{"FAKE_AGENT_BYTES", std::to_string(Total)}, {"FAKE_AGENT_SEED", "42"}});
    OutputReader reader(*process);
    reader.ReadToEnd();

    EXPECT_FALSE(reader.GuardFired());
    ASSERT_EQ(reader.Text.size(), Total) << "the last writes, made just before the hang-up, must arrive too";
    EXPECT_TRUE(reader.Text == Pseudorandom(Total, 42)) << "the bytes differ from what the program wrote";
    for (const auto size : reader.ChunkSizes) {
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, 4096u);
    }
    Await(process->WaitForExitAsync());
    EXPECT_EQ(process->ExitCode(), 0);
    Await(process->DisposeAsync());
}

TEST_F(UnixPtyProcessTest, FloodArrivesWholeWithSplitCharactersAndSequences) {
    auto process = Start("flood");
    OutputReader reader(*process);
    reader.ReadToEnd();
    EXPECT_GT(reader.Text.size(), 2u * 1024 * 1024);
    EXPECT_THAT(reader.Text, HasSubstr("caf\xC3\xA9 \x1B[31mRED\x1B[0m\r\nFLOOD-END\r\n"));
    EXPECT_LE(*std::max_element(reader.ChunkSizes.begin(), reader.ChunkSizes.end()), 4096u);
    Await(process->DisposeAsync());
    EXPECT_EQ(process->ExitCode(), 0);
}

TEST_F(UnixPtyProcessTest, ChildGetsTheTerminalsEnvironmentSizeAndOnlyItsStandardDescriptors) {
    // Seen by the child only if nothing removes them or closes them.
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
    const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec, as Asio's are not
    ASSERT_GE(leaked, 3);
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);

    struct Case {
        const char* Name;
        PtyEnvironment Extra;
        std::map<std::string, std::string> Expected;
        std::vector<std::string> Absent;
    };
    const Case cases[] = {
        {"defaults",
         {},
         {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}, {"COLUMNS", "120"}, {"LINES", "40"}},
         {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_API_KEY"}},
        {"the caller's entries win, in order",
         {{"TERM", "dumb"}, {"VELMORANT_AGENT_ID", "a1"}, {"ANTHROPIC_API_KEY", "given"}, {"VELMORANT_AGENT_ID", "a2"}},
         {{"TERM", "dumb"}, {"VELMORANT_AGENT_ID", "a2"}, {"ANTHROPIC_API_KEY", "given"}, {"LINES", "40"}},
         {"CLAUDECODE"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(RecordPath());
        auto process = Start("exit:0", c.Extra);
        OutputReader(*process).ReadToEnd();
        Await(process->WaitForExitAsync());
        const auto record = Record();
        ASSERT_TRUE(record.Exists) << c.Name;
        for (const auto& [name, value] : c.Expected) {
            const auto found = record.Environment.find(name);
            ASSERT_NE(found, record.Environment.end()) << c.Name << ": " << name;
            EXPECT_EQ(found->second, value) << c.Name << ": " << name;
        }
        for (const auto& name : c.Absent) EXPECT_EQ(record.Environment.count(name), 0u) << c.Name << ": " << name;
        EXPECT_EQ(record.Values.at("argv[0]"), FakeClaude) << c.Name;
        EXPECT_EQ(record.Values.at("argv[1]"), "--print") << c.Name;
        EXPECT_EQ(record.Values.at("argv[2]"), "a prompt") << c.Name;
        EXPECT_EQ(record.Values.at("cwd"), std::filesystem::canonical(folder_.Path()).string()) << c.Name;
        EXPECT_EQ(record.Values.at("winsize"), "40 120") << c.Name;
        EXPECT_EQ(record.Values.at("isatty"), "111") << c.Name;
        EXPECT_EQ(record.Values.at("fds"), "0,1,2") << c.Name << ": the socket and the test's other descriptors leaked";
        EXPECT_EQ(record.Values.at("sigpipe-ignored"), "0 sigterm-blocked=0") << c.Name;
        EXPECT_EQ(record.Values.at("sid"), std::to_string(process->Pid()) + " pgid=" + std::to_string(process->Pid()))
            << c.Name << ": the child leads its own session and group";
        Await(process->DisposeAsync());
    }
    ::signal(SIGPIPE, previousPipe);
    ::close(leaked);
    ::unsetenv("CLAUDECODE");
    ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
    ::unsetenv("ANTHROPIC_API_KEY");
}

TEST_F(UnixPtyProcessTest, AStartThatCannotHappenEndsWith127AndNoOutput) {
    std::ofstream(folder_.Path() / "a-file") << "x";
    struct Case {
        const char* Name;
        std::string Program;
        std::string Folder;
    };
    const Case cases[] = {
        {"bare name missing from PATH", "velmorant-no-such-agent", folder_.Path().string()},
        {"missing path", (folder_.Path() / "missing").string(), folder_.Path().string()},
        {"missing folder", FakeClaude, (folder_.Path() / "gone").string()},
        {"folder is a file", FakeClaude, (folder_.Path() / "a-file").string()},
        {"no folder", FakeClaude, ""},
    };
    for (const auto& c : cases) {
        auto process = UnixPtyProcess::Spawn(c.Program, {}, c.Folder, {{"FAKE_AGENT_RECORD", RecordPath()}}, 80, 24,
                                             Platform::Async::SystemClock::Instance());
        pids_.push_back(process->Pid());
        OutputReader reader(*process);
        reader.ReadToEnd();
        EXPECT_EQ(reader.Text, "") << c.Name;
        Await(process->WaitForExitAsync());
        EXPECT_TRUE(process->HasExited()) << c.Name;
        EXPECT_EQ(process->ExitCode(), 127) << c.Name;
        EXPECT_FALSE(Record().Exists) << c.Name << ": the program ran somewhere else";
        Await(process->DisposeAsync());
    }
}

TEST_F(UnixPtyProcessTest, ExitCodesTellAFailureAndASignalFromSuccess) {
    struct Case {
        const char* Scenario;
        int ExitCode;
        std::string Output;
    };
    const Case cases[] = {
        {"exit:0", 0, ""},
        {"exit:3", 3, ""},
        {"exit:255", 255, ""},
        {"error", 1, "Error: the fake agent failed on purpose"},
    };
    for (const auto& c : cases) {
        auto process = Start(c.Scenario);
        OutputReader reader(*process);
        reader.ReadToEnd();
        Await(process->WaitForExitAsync());
        EXPECT_EQ(process->ExitCode(), c.ExitCode) << c.Scenario;
        EXPECT_THAT(reader.Text, HasSubstr(c.Output)) << c.Scenario;
        Await(process->DisposeAsync());
    }

    // A crashed or killed agent is no success: 128 plus the signal.
    auto process = Start("echo");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    Await(process->TerminateAsync());
    EXPECT_TRUE(process->HasExited());
    EXPECT_EQ(process->ExitCode(), 128 + SIGTERM);
    Await(process->DisposeAsync());
}

TEST_F(UnixPtyProcessTest, TerminateKillsAProgramThatIgnoresSigtermOnceTheWindowHasPassed) {
    auto byNumber = std::make_shared<SignalsByNumber>();
    auto process =
        Start("ignore-term", {}, {.ExitDrainWindow = 100ms, .SignalByNumber = SignalsByNumber::Into(byNumber)});
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    const Velmorant::Tests::Support::Stopwatch started;
    Await(process->TerminateAsync(300ms));
    EXPECT_GE(started.Elapsed(), 300ms) << "SIGKILL came before the window passed";
    ASSERT_TRUE(ReapedWithin(process->Pid()));
    Await(process->WaitForExitAsync());
    EXPECT_EQ(process->ExitCode(), 128 + SIGKILL);
    reader.ReadToEnd();
    EXPECT_TRUE(reader.Ended);

    // Nothing is sent to a reaped child, whose id may belong to another process by now: not by the
    // terminations and the disposal that come late, nor after the drain.
    Await(process->TerminateAsync(1ms));
    Await(process->DisposeAsync());
    EXPECT_EQ(process->ExitCode(), 128 + SIGKILL);
    process.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(byNumber->AfterTheReap(), "");
}

TEST_F(UnixPtyProcessTest, WaitForExitReturnsAtItsLimitWhileTheProgramRuns) {
    Platform::Async::ManualClock clock;
    auto process = Start("echo", {}, {}, 120, 40, clock);
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));

    auto waiting = Velmorant::Tests::Support::Start(process->WaitForExitAsync(), Platform::Async::SharedExecutor());
    clock.WaitForPending(1);
    clock.Advance(4900ms);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock.Advance(100ms);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    waiting.get();
    EXPECT_FALSE(process->HasExited());
    EXPECT_FALSE(process->ExitCode().has_value());

    // SIGTERM ends the echo program before the virtual window moves at all.
    Await(process->DisposeAsync());
    EXPECT_EQ(process->ExitCode(), 128 + SIGTERM);
}

TEST_F(UnixPtyProcessTest, AGrandchildHoldingTheTerminalDoesNotKeepTheOutputOpen) {
    // One in the program's group ends with it; one in a session of its own is out of reach, and
    // the output ends without it. That one outlives the reader's guard, so a stream that waited
    // for it shows whatever the machine's speed, and the test ends it.
    const struct {
        const char* Scenario;
        bool EndsWithTheProgram;
    } cases[] = {{"grandchild", true}, {"early:0:0:60000", false}};
    for (const auto& c : cases) {
        std::filesystem::remove(RecordPath());
        auto process = Start(c.Scenario, {}, {.ExitDrainWindow = 300ms});
        OutputReader reader(*process);
        reader.ReadToEnd();
        EXPECT_FALSE(reader.GuardFired()) << c.Scenario << ": the stream waited for the grandchild";
        EXPECT_TRUE(process->HasExited()) << c.Scenario;
        EXPECT_EQ(process->ExitCode(), 0) << c.Scenario;

        const auto grandchild = std::stoi(Record().Values.at("grandchild"));
        if (c.EndsWithTheProgram) {
            EXPECT_TRUE(Platform::Process::Testing::EndsWithin(grandchild, 10000))
                << c.Scenario << ": the child's group was not killed";
        } else {
            EXPECT_TRUE(Velmorant::Tests::Support::Runs(grandchild)) << c.Scenario << ": the stream waited for it";
            ::kill(grandchild, SIGKILL);  // still running: the number is its own
            EXPECT_TRUE(Platform::Process::Testing::EndsWithin(grandchild, 10000)) << c.Scenario;
        }
        Await(process->DisposeAsync());
    }
}

// Once the child is reaped its number may go to a new group leader at any moment (another agent,
// a git, the user's shell job), and a disposal may come long after. So the group is signalled
// while the zombie still holds the number, and nothing goes out by number after that, however the
// run ends.
TEST_F(UnixPtyProcessTest, SignalsByNumberOnlyWhileTheChildIsUnreaped) {
    using End = std::function<void(std::unique_ptr<UnixPtyProcess>&, OutputReader&)>;
    const struct {
        const char* Name;
        const char* Scenario;
        bool Grandchild;
        End Ending;
    } cases[] = {
        {"it exits, leaving a grandchild in its group", "grandchild", true,
         [](auto& process, auto& reader) {
             reader.ReadToEnd();
             Await(process->WaitForExitAsync());
         }},
        {"it is disposed while it ignores SIGTERM", "ignore-term", false,
         [](auto& process, auto&) { Await(process->DisposeAsync()); }},
        {"it is dropped while it runs", "echo", false, [](auto& process, auto&) { process.reset(); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(RecordPath());
        auto byNumber = std::make_shared<SignalsByNumber>();
        auto process = Start(
            c.Scenario, {},
            {.ExitDrainWindow = 100ms, .DefaultWindow = 200ms, .SignalByNumber = SignalsByNumber::Into(byNumber)});
        const pid_t pid = process->Pid();
        {
            OutputReader reader(*process);
            ASSERT_TRUE(reader.ReadUntil(c.Grandchild ? "GRANDCHILD " : "READY")) << c.Name;
            c.Ending(process, reader);
        }
        ASSERT_TRUE(ReapedWithin(pid)) << c.Name;
        // Past the drain; then the disposal and the drop come late, as after a slow session end.
        std::this_thread::sleep_for(300ms);
        if (process) Await(process->DisposeAsync());
        process.reset();
        std::this_thread::sleep_for(100ms);

        EXPECT_EQ(byNumber->AfterTheReap(), "") << c.Name;
        const auto sent = byNumber->All();
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                                [&](const auto& s) { return s.Target == -pid && s.Signal == SIGKILL; }))
            << c.Name << ": the group was never killed";
        if (c.Grandchild) {
            const auto grandchild = std::stoi(Record().Values.at("grandchild"));
            if (!Platform::Process::Testing::EndsWithin(grandchild, 10000)) {
                ADD_FAILURE() << c.Name << ": the grandchild outlived its program";
                ::kill(grandchild, SIGKILL);  // still running, so the number is still its own
            }
        }
    }
}

TEST_F(UnixPtyProcessTest, TypedTextKeysAndResizeReachTheProgram) {
    auto process = Start("echo");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));

    Await(process->WriteAsync(std::string("hello w\xC3\xB6rld")));
    Await(process->WriteAsync(std::vector<std::uint8_t>{0x0D}));
    EXPECT_TRUE(reader.ReadUntil("ECHO:hello w\xC3\xB6rld"));

    process->Resize(100, 30);
    EXPECT_TRUE(reader.ReadUntil("SIZE 30 100"));
    process->Resize(static_cast<std::uint16_t>(70000), 50);
    EXPECT_TRUE(reader.ReadUntil("SIZE 50 4464")) << "the low 16 bits of a wide number";

    ExitByTyping(*process, reader);
}

TEST_F(UnixPtyProcessTest, CancellingTheCallersTokenEndsTheStreamNormallyAndAnotherMayOpen) {
    auto process = Start("echo");
    {
        CancelSource cancel;
        auto stream = process->ReadOutputAsync(cancel.Token());
        ASSERT_TRUE(Await(stream->NextAsync()).has_value());
        auto pending = Velmorant::Tests::Support::Start(stream->NextAsync(), Platform::Async::SharedExecutor());
        std::this_thread::sleep_for(100ms);  // READY may still be arriving; then the read waits
        cancel.Cancel();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto last = pending.get();
        while (last) last = Await(stream->NextAsync());
        EXPECT_FALSE(Await(stream->NextAsync()).has_value()) << "an ended stream stays ended";
    }
    EXPECT_FALSE(process->HasExited());
    OutputReader reader(*process);
    Await(process->WriteAsync(std::string("again\r")));
    EXPECT_TRUE(reader.ReadUntil("ECHO:again"));
    Await(process->DisposeAsync());
}

// Far more than a terminal holds: once its first byte is waiting in the terminal of a program that
// reads nothing, such a write can never finish on its own.
const std::string Unfinishable(4 * 1024 * 1024, 'x');

std::future<void> StartUnfinishableWrite(UnixPtyProcess& process, CancelToken token = {}) {
    return Velmorant::Tests::Support::Start(process.WriteAsync(Unfinishable, token), Platform::Async::SharedExecutor());
}

TEST_F(UnixPtyProcessTest, AWriteStuckInATerminalWhoseProgramReadsNothingEndsWhenItsTokenFires) {
    auto process = Start("no-read");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));

    CancelSource stop;
    auto write = StartUnfinishableWrite(*process, stop.Token());
    ASSERT_TRUE(reader.ReadUntil("INPUT"));
    EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
    stop.Cancel();
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready) << "the cancelled write still blocks its caller";
    EXPECT_THROW(write.get(), OperationCancelledException);
    Await(process->DisposeAsync());
}

TEST_F(UnixPtyProcessTest, DisposalEndsAStuckWriteAndTheWriteQueuedBehindIt) {
    auto process = Start("no-read");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));

    auto stuck = StartUnfinishableWrite(*process);
    ASSERT_TRUE(reader.ReadUntil("INPUT"));  // it holds the terminal from here on
    auto queued =
        Velmorant::Tests::Support::Start(process->WriteAsync(std::string("q")), Platform::Async::SharedExecutor());
    EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout) << "a write overtook the one in the terminal";
    Await(process->DisposeAsync());
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(stuck.get(), OperationCancelledException);
    EXPECT_THROW(queued.get(), OperationCancelledException);
    EXPECT_EQ(process->ExitCode(), 128 + SIGTERM);
}

TEST_F(UnixPtyProcessTest, DroppingTheObjectEndsAWriteStuckInItsTerminal) {
    auto process = Start("no-read");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    auto stuck = StartUnfinishableWrite(*process);
    ASSERT_TRUE(reader.ReadUntil("INPUT"));
    process.reset();
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(stuck.get(), OperationCancelledException);
}

TEST_F(UnixPtyProcessTest, DisposalEndsStreamsAndTheChildAndLeavesAnInertObject) {
    auto process = Start("ignore-term", {}, {.DefaultWindow = 200ms});
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    auto pending = Velmorant::Tests::Support::Start(reader.Stream().NextAsync(), Platform::Async::SharedExecutor());
    Await(process->DisposeAsync());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto last = pending.get();
    while (last) last = Await(reader.Stream().NextAsync());
    EXPECT_TRUE(ReapedWithin(process->Pid())) << "SIGKILL after the window, then reaped";
    // The reaper publishes the code a moment after the reap a poll can already see.
    Await(process->WaitForExitAsync());
    EXPECT_EQ(process->ExitCode(), 128 + SIGKILL);

    Await(process->DisposeAsync());
    auto late = process->ReadOutputAsync({});
    EXPECT_THROW(Await(late->NextAsync()), std::runtime_error);
    EXPECT_FALSE(Await(late->NextAsync()).has_value());
    process->Resize(10, 10);
    EXPECT_THROW(Await(process->WriteAsync(std::string("x"))), OperationCancelledException);
}

TEST_F(UnixPtyProcessTest, DroppingTheObjectKillsAndReapsTheChild) {
    auto process = Start("ignore-term");
    OutputReader reader(*process);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    auto factory = std::make_unique<UnixPtyProcessFactory>(Platform::Async::SystemClock::Instance());
    auto other = factory->Spawn(FakeClaude, {}, folder_.Path().string(), {{"FAKE_AGENT_SCENARIO", "echo"}}, 80, 24);
    pids_.push_back(other->Pid());
    process.reset();
    other.reset();
    reader.ReadToEnd();  // the stream outlives its process and simply ends
    EXPECT_TRUE(reader.Ended);
}

TEST(NoopPtyProcess, IsReapedWithCodeZeroAndDoesNothing) {
    auto& noop = *Services::NoopPtyProcess::Instance();
    EXPECT_EQ(noop.Pid(), 0);
    EXPECT_TRUE(noop.HasExited());
    EXPECT_EQ(noop.ExitCode(), 0);
    EXPECT_FALSE(Await(noop.ReadOutputAsync({})->NextAsync()).has_value());
    Await(noop.WriteAsync(std::string("text")));
    Await(noop.WriteAsync(std::vector<std::uint8_t>{1, 2}));
    noop.Resize(1, 1);
    Await(noop.TerminateAsync());
    Await(noop.WaitForExitAsync());
    Await(noop.DisposeAsync());
    EXPECT_TRUE(noop.HasExited());
}

}  // namespace
}  // namespace Velmorant::Cli::Daemon::Pty::Unix
