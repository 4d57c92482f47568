// The orchestrator against an in-memory hub port, in virtual time: the interleavings a real server
// leaves to chance are set up on purpose (a call held or refused at one exact point, a stop parked
// inside its window). The agents are the fake programs on real pseudo-terminals, in worktrees of a
// real repository.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/agents/FakeAgentHubPort.hpp"
#include "support/Await.hpp"
#include "daemon/agents/OrchestratorTestSupport.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/SystemClock.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

using Cli::Daemon::Services::TerminalOutputRelay;
using Support::WaitUntil;

class AgentOrchestratorOverPort : public Worktrees::GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        fs::create_directories(Sub("records"));
        ::setenv("FAKE_AGENT_RECORD", (Sub("records") + "/").c_str(), 1);
        loggerFactory.AddProvider(logs);
        config->WorktreeRoot = Sub("root");
        worktrees = std::make_shared<Cli::Daemon::Services::WorktreeManager>(
            *config, loggerFactory.CreateLogger(Cli::Daemon::Services::WorktreeManager::LogCategory),
            Platform::Async::SystemClock::Instance());
        options.Executor = pool.get_executor();
        // Virtual time jumps by whole periods; a ping's real answer must not count as late.
        options.DaemonPingDeadline = 24h;
        options.RecordRepoUse = [](std::string) -> asio::awaitable<void> { co_return; };
    }

    void TearDown() override {
        if (orchestrator_) Run(orchestrator_->DisposeAsync());
        orchestrator_.reset();
        GitFixture::TearDown();
    }

    // Created once both loops wait for their first tick, so that a test's Advance is what starts one.
    AgentOrchestrator& Orchestrator() {
        if (!orchestrator_) {
            orchestrator_ = AgentOrchestrator::Create(config, port, worktrees, nullptr,
                                                      std::make_shared<Cli::Daemon::Pty::Unix::UnixPtyProcessFactory>(
                                                          Platform::Async::SystemClock::Instance()),
                                                      nullptr, AgentOrchestrator::Launchers{{"claude", claude}},
                                                      loggerFactory.CreateLogger(AgentOrchestrator::LogCategory), clock,
                                                      options, stopping.Token());
            EXPECT_TRUE(WaitUntil([&] { return clock.PendingCount() >= 2; }));
        }
        return *orchestrator_;
    }

    template <class T>
    T Run(asio::awaitable<T> work) {
        return Support::Await(std::move(work), pool.get_executor());
    }

    Cli::Core::LaunchAgentCommand CommandOf(const LaunchSpec& launch) const {
        return Cli::Core::VelmorantJsonContext::Hub().LaunchAgentCommand().Deserialize(launch.Json(repo_));
    }

    // Through the port's dispatch; returns once the launch has ended (the agent runs on).
    void Launch(const LaunchSpec& launch) {
        Orchestrator();
        Run(port->LaunchAgentAsync(CommandOf(launch)));
        ASSERT_TRUE(Orchestrator().TryGetAgent(launch.AgentId)) << "not launched: " << launch.AgentId;
    }

    bool WaitForOutputOn(const std::string& agentId, std::uint64_t connection, const std::string& text) {
        return WaitUntil([&] { return port->OutputOn(agentId, connection).find(text) != std::string::npos; });
    }

    // The stop, or an input, has reached its typing pause: due one pause from now, as virtual time
    // has not moved since.
    bool WaitForTypingPause() {
        const auto due = clock.Now() + options.TypingPause;
        return WaitUntil([&] { return clock.HasPendingAt(due); });
    }

    // Until the agent is unregistered, moving virtual time on by typing pauses meanwhile.
    bool WaitUntilGone(const std::string& agentId) {
        return WaitUntil([&] {
            clock.Advance(options.TypingPause);
            return !port->CallsFor("AgentUnregistered", agentId).empty();
        });
    }

    asio::thread_pool pool{4};
    Platform::Async::ManualClock clock;
    Platform::Log::LoggerFactory loggerFactory{Platform::Log::LogLevel::Debug};
    std::shared_ptr<Support::RecordingLoggerProvider> logs = std::make_shared<Support::RecordingLoggerProvider>();
    Platform::Async::CancelSource stopping;
    std::shared_ptr<Cli::Daemon::DaemonConfig> config = std::make_shared<Cli::Daemon::DaemonConfig>();
    std::shared_ptr<Cli::Daemon::Services::WorktreeManager> worktrees;
    std::shared_ptr<RecordingLauncher> claude = std::make_shared<RecordingLauncher>("claude");
    std::shared_ptr<FakeAgentHubPort> port = std::make_shared<FakeAgentHubPort>();
    AgentOrchestratorOptions options;

private:
    std::shared_ptr<AgentOrchestrator> orchestrator_;
};

// The positions of the calls of `method` about `agentId` among all calls.
std::vector<std::size_t> PositionsOf(const std::vector<FakeAgentHubPort::Call>& calls, const std::string& method,
                                     const std::string& agentId) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].Method == method && !calls[i].Arguments.empty() && calls[i].Arguments[0] == agentId)
            at.push_back(i);
    return at;
}

TEST_F(AgentOrchestratorOverPort, ARelaunchInsideTheOldRunsExitWindowEndsItsSessionBeforeTheNewRunIsAnnounced) {
    Launch({.AgentId = "again", .Scenario = "ignore-exit"});
    ASSERT_TRUE(WaitForOutputOn("again", 1, "READY"));
    Run(port->StopAgentAsync("again"));
    // "/exit" typed, its carriage return not yet: the old run is inside its window, its stop claimed.
    ASSERT_TRUE(WaitForTypingPause());

    const auto endHeld = port->HoldNext("EndAgentSession");
    auto relaunch = Support::Start(port->LaunchAgentAsync(CommandOf({.AgentId = "again"})), pool);
    ASSERT_TRUE(WaitUntil([&] { return endHeld->Reached(); })) << "the old run's session was not ended";
    EXPECT_EQ(port->CallsFor("EndAgentSession", "again").at(0).Arguments,
              (std::vector<std::string>{"again", "agent_stopped"}));
    EXPECT_EQ(port->CallsFor("AgentRegistered", "again").size(), 1u)
        << "the new run was announced before the server answered the old run's end";
    endHeld->Release();
    ASSERT_TRUE(Support::IsReadyWithin(relaunch));
    relaunch.get();
    ASSERT_EQ(port->CallsFor("AgentRegistered", "again").size(), 2u);

    // The old stop goes on past its pause, finds its session ended and ends nothing more; the old
    // record's clean-up leaves the new one in place.
    clock.Advance(options.TypingPause);
    ASSERT_TRUE(WaitUntil([&] { return claude->Cleaned().size() == 1; }));
    const auto current = Orchestrator().TryGetAgent("again");
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->IsLive());
    EXPECT_TRUE(port->CallsFor("AgentUnregistered", "again").empty());

    Run(port->StopAgentAsync("again"));
    ASSERT_TRUE(WaitUntilGone("again"));
    const auto calls = port->Calls();
    const auto ends = PositionsOf(calls, "EndAgentSession", "again");
    const auto registrations = PositionsOf(calls, "AgentRegistered", "again");
    ASSERT_EQ(ends.size(), 2u) << "one end per run";
    EXPECT_LT(ends[0], registrations[1]);
    EXPECT_GT(ends[1], registrations[1]);
}

TEST_F(AgentOrchestratorOverPort, InputArrivingWhileAnAgentIsStoppingIsDroppedAndNeverLandsInsideItsExitCommand) {
    // The program ignores "/exit": its wait for the exit, on the terminal's real clock, ends with this window.
    options.GracefulExitWindow = 300ms;
    Launch({.AgentId = "leaving", .Scenario = "ignore-exit"});
    ASSERT_TRUE(WaitForOutputOn("leaving", 1, "READY"));
    Run(port->StopAgentAsync("leaving"));
    ASSERT_TRUE(WaitForTypingPause());
    // Exactly between "/exit" and its carriage return, one command after the other. Not awaited
    // here: input that waited for the stop's typing would wait for virtual time to move.
    auto typing = [](std::shared_ptr<FakeAgentHubPort> port) -> asio::awaitable<void> {
        co_await port->SendInputAsync("leaving", "typed");
        co_await port->SendSpecialKeyAsync("leaving", "Enter");
    };
    auto typed = Support::Start(typing(port), pool);

    ASSERT_TRUE(WaitUntilGone("leaving"));
    ASSERT_TRUE(Support::IsReadyWithin(typed));
    typed.get();
    EXPECT_EQ(logs->Named("LogInputForStoppingAgentDropped").size(), 2u);
    const auto output = port->OutputOn("leaving", 1);
    EXPECT_NE(output.find("ECHO:/exit\r"), std::string::npos) << output;
    EXPECT_EQ(output.find("typed"), std::string::npos) << output;
}

// What the ticker agent's output on `connection` must be: the history from the first tick on and
// the live ticks, each once and in order, all after the last registration there.
void ExpectEveryTickOnceInOrderAfterTheRegistration(const FakeAgentHubPort& port, const std::string& agentId,
                                                    std::uint64_t connection) {
    const auto calls = port.Calls();
    std::optional<std::size_t> registration;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].Method == "AgentRegistered" && calls[i].Connection == connection && calls[i].Delivered &&
            calls[i].Arguments[0] == agentId)
            registration = i;
    ASSERT_TRUE(registration) << "not registered on connection " << connection;
    for (std::size_t i = 0; i < *registration; ++i)
        ASSERT_FALSE(calls[i].Method == "SendTerminalOutput" && calls[i].Connection == connection && calls[i].Delivered)
            << "output before the registration";
    ExpectConsecutiveTicks(port.OutputOn(agentId, connection));
}

// The tick this many past the last one the agent has read.
std::string TicksPastTheBuffer(const Cli::Daemon::Services::AgentInstance& agent, long ahead) {
    std::string buffered;
    for (const auto& chunk : agent.OutputBuffer.GetAll()) buffered.append(chunk->begin(), chunk->end());
    const auto last = buffered.rfind("TICK ");
    const long tick = last == std::string::npos ? 0 : std::stol(buffered.substr(last + 5));
    return "TICK " + std::to_string(tick + ahead) + "\r\n";
}

bool Buffered(const Cli::Daemon::Services::AgentInstance& agent, const std::string& text) {
    std::string buffered;
    for (const auto& chunk : agent.OutputBuffer.GetAll()) buffered.append(chunk->begin(), chunk->end());
    return buffered.find(text) != std::string::npos;
}

// How the reconnect's re-announcement goes, and what the next heartbeat finds.
enum class ReAnnouncement {
    // Refused: the relay stays paused until the heartbeat finds the connection known.
    Refused,
    // Held while a heartbeat finds the connection known and asks for a replay of its own.
    HeldAcrossAHeartbeat,
};

class AgentOrchestratorOverPortReconnect : public AgentOrchestratorOverPort,
                                           public ::testing::WithParamInterface<ReAnnouncement> {};

TEST_P(AgentOrchestratorOverPortReconnect, TheNewConnectionGetsTheRegistrationThenTheHistoryThenTheLiveStreamOnce) {
    Launch({.AgentId = "tick", .Scenario = "ticker:5"});
    ASSERT_TRUE(WaitForOutputOn("tick", 1, "TICK 3\r\n"));
    const auto agent = Orchestrator().TryGetAgent("tick");

    // Output read while the connection is down goes only to the buffer.
    port->LoseConnection();
    const auto duringLoss = TicksPastTheBuffer(*agent, 3);
    ASSERT_TRUE(WaitUntil([&] { return Buffered(*agent, duringLoss); }));
    EXPECT_TRUE(agent->Relay->NeedsReplay());

    std::shared_ptr<FakeAgentHubPort::Hold> held;
    if (GetParam() == ReAnnouncement::Refused) {
        port->FailNext("AgentRegistered");
    } else {
        held = port->HoldNext("AgentRegistered");
    }
    Run(port->ReconnectAsync());
    const auto second = port->CurrentConnection();

    if (GetParam() == ReAnnouncement::Refused) {
        ASSERT_TRUE(logs->WaitForEvent("LogReRegisterFailed"));
        // Paused: ticks read after the refusal reach the buffer and nothing reaches the server.
        const auto afterRefusal = TicksPastTheBuffer(*agent, 3);
        ASSERT_TRUE(WaitUntil([&] { return Buffered(*agent, afterRefusal); }));
        EXPECT_TRUE(agent->Relay->NeedsReplay());
        EXPECT_EQ(port->OutputOn("tick", second), "") << "output reached a connection the agent is not registered on";
        clock.Advance(options.DaemonHeartbeatPeriod);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return held->Reached(); }));
        // The heartbeat finds the connection known while the agent still waits for its replay, and
        // starts a pass of its own, which waits behind the held one on the agent's sender. The
        // loop waiting for its next tick has made that start.
        const auto nextTick = clock.Now() + 2 * options.DaemonHeartbeatPeriod;
        clock.Advance(options.DaemonHeartbeatPeriod);
        ASSERT_TRUE(WaitUntil([&] { return clock.HasPendingAt(nextTick); }));
        EXPECT_EQ(port->CountOf("DaemonPing"), 1u);
        held->Release();
    }

    // The live stream goes on after the history: a tick well past what was buffered arrives.
    const auto live = TicksPastTheBuffer(*agent, 10);
    ASSERT_TRUE(WaitForOutputOn("tick", second, live)) << "the live stream stayed paused";
    EXPECT_FALSE(agent->Relay->NeedsReplay());
    Run(port->StopAgentAsync("tick"));
    ASSERT_TRUE(WaitUntilGone("tick"));
    ExpectEveryTickOnceInOrderAfterTheRegistration(*port, "tick", second);
}

INSTANTIATE_TEST_SUITE_P(ReAnnouncements, AgentOrchestratorOverPortReconnect,
                         ::testing::Values(ReAnnouncement::Refused, ReAnnouncement::HeldAcrossAHeartbeat),
                         [](const auto& info) {
                             return info.param == ReAnnouncement::Refused ? "Refused" : "HeldAcrossAHeartbeat";
                         });

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
