// The orchestrator's lifecycle against the fake server: how a run ends (the start-up rule and its
// reasons), the what's-done companion, the heartbeats and the stuck rule in virtual time, the
// re-announcement after a reconnect, and disposal.
#include "daemon/agents/OrchestratorTestSupport.hpp"
#include "support/Await.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>

#include "platform/async/ManualClock.hpp"
#include "platform/async/SystemClock.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

class AgentOrchestratorLifecycle : public OrchestratorFixture {};

struct EndCase {
    const char* Scenario;
    const char* Status;
    const char* Event;                  // the AgentRunStopped data
    std::optional<std::string> Reason;  // the LaunchFailed reason, none when the start-up went well
};

// Ids without ":", so they stay one plain path segment of the event URL.
std::string IdOf(const EndCase& c) {
    std::string id = std::string("end-") + c.Scenario;
    std::replace(id.begin(), id.end(), ':', '-');
    return id;
}

TEST_F(AgentOrchestratorLifecycle, ReportsHowEachRunEndedAndCleansItUp) {
    options.StartupFailureWindow = 700ms;
    config->MaxConcurrentAgents = 20;
    const EndCase cases[] = {
        {"exit:0", "Failed", R"({"reason":"failed","exit_code":0})", "Process exited before establishing a session"},
        {"exit:3", "Failed", R"({"reason":"failed","exit_code":3})", "Process exited immediately (exit code 3)"},
        {"error", "Failed", R"({"reason":"failed","exit_code":1})", "Error: the fake agent failed on purpose"},
        {"signal:9", "Failed", R"({"reason":"failed","exit_code":137})", "Process exited immediately (exit code 137)"},
        {"late:0:1200", "Completed", R"({"reason":"exited","exit_code":0})", std::nullopt},
        {"late:1:1200", "Failed", R"({"reason":"failed","exit_code":1})", std::nullopt},
        // All of its output came early, but it ran past the window and ended well.
        {"early:0:1500", "Completed", R"({"reason":"exited","exit_code":0})", std::nullopt},
        {"early:1:1500", "Failed", R"({"reason":"failed","exit_code":1})", "HELLO"},
        // It ended well inside the window; only a grandchild beyond its group held the terminal past it.
        {"early:0:200:2500", "Failed", R"({"reason":"failed","exit_code":0})", "HELLO"},
    };
    for (const auto& c : cases) SendLaunch({.AgentId = IdOf(c), .Scenario = c.Scenario});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scenario);
        const auto id = IdOf(c);
        ASSERT_TRUE(Support::WaitUntil([&] { return UnregistrationsOf(id) == 1; }, 20s));
        const auto statuses = StatusesOf(id);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), c.Status);
        EXPECT_EQ(LaunchFailuresOf(id), c.Reason ? std::vector<std::string>{*c.Reason} : std::vector<std::string>{});
        EXPECT_EQ(SessionEndsOf(id), std::vector<std::string>{"agent_exited"});
        ASSERT_TRUE(Support::WaitUntil([&] { return EventsOf(id).size() == 2; }, 20s));
        EXPECT_EQ(EventsOf(id).at(1), std::string("AgentRunStopped ") + c.Event);
    }
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(claude->Cleaned().size(), std::size(cases));
    EXPECT_EQ(Orchestrator().ActiveCount(), 0);
}

TEST(AgentOrchestratorStartup, TheWindowIsStrict) {
    const auto t0 = Platform::Async::IClock::TimePoint{} + 1h;
    EXPECT_TRUE(AgentOrchestrator::IsStartupFailure(t0, t0, false));
    EXPECT_TRUE(AgentOrchestrator::IsStartupFailure(t0, t0 + 10s, false));
    EXPECT_TRUE(AgentOrchestrator::IsStartupFailure(t0, t0 + 1999ms, true));
    EXPECT_FALSE(AgentOrchestrator::IsStartupFailure(t0, t0 + 2s, true));
}

// The companion's records, one per start.
std::vector<std::string> CompanionRecords(const std::string& folder) {
    std::vector<std::string> records;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("velmorant-", 0) == 0 && entry.path().extension() == ".txt")
            records.push_back(Worktrees::ReadText(entry.path()));
    }
    return records;
}

TEST_F(AgentOrchestratorLifecycle, StartsTheWhatsDoneCompanionWhenTheServerAsks) {
    server.QueueAnswer("EndAgentSession",
                       FakeServer::HubAnswer::Result(R"({"generate_whats_done":true,"session_id":"sess-7"})"));
    LaunchRunning({.AgentId = "done", .Scenario = "late:0:0"});
    ASSERT_TRUE(Gone("done"));
    ASSERT_TRUE(Support::WaitUntil([&] { return CompanionRecords(Sub("bin")).size() == 1; }, 20s));
    EXPECT_EQ(CompanionRecords(Sub("bin")).at(0), "arg=generate-whats-done\narg=sess-7\nurl=" + server.BaseUrl() +
                                                      "\nstdin=char stdout=char stderr=char\n");
    EXPECT_TRUE(logs->WaitForEvent("LogWhatsDoneSpawned"));

    // A session id that would read as an option, or none at all, starts nothing.
    server.QueueAnswer("EndAgentSession",
                       FakeServer::HubAnswer::Result(R"({"generate_whats_done":true,"session_id":"-rf"})"));
    LaunchRunning({.AgentId = "dash", .Scenario = "late:0:0"});
    ASSERT_TRUE(Gone("dash"));
    server.QueueAnswer("EndAgentSession", FakeServer::HubAnswer::Result(R"({"generate_whats_done":true})"));
    LaunchRunning({.AgentId = "none", .Scenario = "late:0:0"});
    ASSERT_TRUE(Gone("none"));
    EXPECT_EQ(logs->Named("LogWhatsDoneSpawnFailed").at(0).Message,
              "Failed to spawn what's-done generator for session -rf");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CompanionRecords(Sub("bin")).size(), 1u);
}

TEST_F(AgentOrchestratorLifecycle, AFailedStatusReportStillCleansTheAgentUp) {
    server.QueueAnswer("AgentStatusChanged", FakeServer::HubAnswer::Result("null"));  // the "Running"
    server.QueueAnswer("AgentStatusChanged", FakeServer::HubAnswer::Error("status store down"));
    LaunchRunning({.AgentId = "lost-status", .Scenario = "late:0:0"});
    ASSERT_TRUE(Gone("lost-status"));
    EXPECT_EQ(logs->Named("LogStatusReportFailed").size(), 1u);
    EXPECT_EQ(WorktreeCount(), 0u);
}

TEST_F(AgentOrchestratorLifecycle, HeartbeatsLiveAgentsAndStopsOneStuckInStartingInVirtualTime) {
    Platform::Async::ManualClock clock;
    orchestratorClock = &clock;
    // Virtual time jumps by whole periods; a ping's real answer must not count as late.
    options.DaemonPingDeadline = 24h;
    Orchestrator();
    clock.WaitForPending(2);  // both loops wait for their first tick
    clock.Advance(25s);
    LaunchRunning({.AgentId = "alive"});
    SendLaunch({.AgentId = "stuck", .Scenario = "silent"});
    ASSERT_TRUE(
        Support::WaitUntil([&] { return Orchestrator().TryGetAgent("stuck") != nullptr && RecordOf("stuck"); }, 20s));

    // Ticks at 30, 60 and 90 s: both live agents get a heartbeat; at 120 s the silent one has been
    // without output for 95 s.
    for (int tick = 0; tick < 4; ++tick) {
        clock.Advance(tick == 0 ? 5s : 30s);
        ASSERT_TRUE(
            Support::WaitUntil([&] { return EventsOf("alive").size() >= static_cast<std::size_t>(tick + 2); }, 20s));
    }
    ASSERT_TRUE(logs->WaitForEvent("LogAgentStuck"));
    const auto stuck = logs->Named("LogAgentStuck").at(0).Message;
    EXPECT_EQ(stuck.rfind("Agent stuck stuck in Starting for 95.0s with no output (PID=", 0), 0u) << stuck;
    EXPECT_NE(stuck.find(", exited=False), terminating"), std::string::npos) << stuck;
    // The stop types "/exit" and pauses in virtual time.
    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            clock.Advance(50ms);
            return UnregistrationsOf("stuck") == 1;
        },
        20s))
        << ::testing::PrintToString(logs->Messages());
    std::size_t heartbeats = 0;
    for (const auto& event : EventsOf("stuck")) heartbeats += event == R"(AgentRunHeartbeat {"session_id":null})";
    EXPECT_EQ(heartbeats, 3u);
    EXPECT_EQ(SessionEndsOf("stuck"), std::vector<std::string>{"agent_stopped"});
    EXPECT_TRUE(Orchestrator().TryGetAgent("alive")->IsLive()) << "a silent Running agent is never stuck";
    EXPECT_FALSE(server.CallsNamed("DaemonPing").empty()) << "the daemon's own heartbeat runs";
}

TEST_F(AgentOrchestratorLifecycle, ReAnnouncesLiveAgentsWithTheirBufferedOutputAfterAReconnect) {
    LaunchRunning({.AgentId = "again"});
    for (const char* line : {"one", "two", "three"}) {
        ASSERT_EQ(server.Send("SendInput",
                              {std::string(R"({"agent_id":"again","text":")") + line + R"(","attachment_ids":[]})"}),
                  1u);
        ASSERT_TRUE(WaitForOutput("again", std::string("ECHO:") + line));
    }
    const auto buffered = Orchestrator().TryGetAgent("again")->OutputBuffer.GetAll();
    std::string history;
    for (const auto& chunk : buffered) history.append(chunk->begin(), chunk->end());
    EXPECT_EQ(Orchestrator().LiveAgentIds(), std::vector<std::string>{"again"});

    server.ClearRecords();
    ASSERT_EQ(server.CloseConnections(std::string("restart"), true), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return OutputOf("again").size() >= history.size(); }, 30s));
    const auto connect = server.WaitForCall("DaemonConnect");
    ASSERT_TRUE(connect);
    EXPECT_NE(connect->Arguments.at(0).find(R"("live_agent_ids":["again"])"), std::string::npos);
    EXPECT_EQ(ArgumentsOf("AgentRegistered", "again").size(), 1u);
    EXPECT_EQ(StatusesOf("again"), std::vector<std::string>{"Running"});
    EXPECT_EQ(OutputOf("again"), history);
    // In that order: the registration, the status, then the chunks as they were read.
    std::vector<std::string> order;
    for (const auto& call : server.Calls()) {
        const bool agentCall = call.Method == "AgentRegistered" || call.Method == "AgentStatusChanged" ||
                               call.Method == "SendTerminalOutput";
        if (agentCall && (order.empty() || order.back() != call.Method)) order.push_back(call.Method);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"AgentRegistered", "AgentStatusChanged", "SendTerminalOutput"}));
    EXPECT_EQ(ArgumentsOf("SendTerminalOutput", "again").size(), buffered.size());
}

// When each process ended, as its pidfd told (reaped or not); nullopt for one that outlived the limit.
std::vector<std::optional<std::chrono::steady_clock::time_point>> EndsOf(const std::vector<int>& pidfds,
                                                                         std::chrono::milliseconds limit) {
    std::vector<std::optional<std::chrono::steady_clock::time_point>> ends(pidfds.size());
    (void)Support::WaitUntil(
        [&] {
            std::vector<pollfd> watch;
            for (const int fd : pidfds) watch.push_back({fd, POLLIN, 0});
            ::poll(watch.data(), watch.size(), 0);
            for (std::size_t i = 0; i < watch.size(); ++i)
                if (!ends[i] && (watch[i].revents & POLLIN)) ends[i] = Platform::Async::SystemClock::Instance().Now();
            return std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.has_value(); });
        },
        limit, 10ms);
    return ends;
}

TEST_F(AgentOrchestratorLifecycle, DisposalEndsLiveAgentsSideBySideAndUnregistersNothing) {
    options.DisposalTerminationWindow = 2s;
    std::vector<int> pidfds;
    for (const auto* id : {"d-1", "d-2", "d-3"}) {
        LaunchRunning({.AgentId = id, .Scenario = "ignore-term"});
        const auto record = RecordOf(id);
        ASSERT_TRUE(record && record->Values.count("pid")) << id;
        pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(record->Values.at("pid")), 0)));
        ASSERT_GE(pidfds.back(), 0) << id;
    }
    EXPECT_EQ(Orchestrator().ActiveCount(), 3);
    const auto started = Platform::Async::SystemClock::Instance().Now();
    auto watching = std::async(std::launch::async, [&pidfds] { return EndsOf(pidfds, 60s); });
    Run(Orchestrator().DisposeAsync(), 60s);
    const auto ends = watching.get();
    for (const int fd : pidfds) ::close(fd);
    ASSERT_TRUE(std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.has_value(); }))
        << "an agent outlived the disposal";
    // They ignore SIGTERM, so each ends by the kill when its window has passed. Side by side the
    // kills come together; one after the other each would come a whole window after the last.
    const auto [first, last] = std::minmax_element(ends.begin(), ends.end());
    const auto window = options.DisposalTerminationWindow;
    EXPECT_GE(**first - started, window) << "killed before its window passed";
    EXPECT_LT(**last - **first, window) << "ended one after the other";
    EXPECT_LT(**last - started, 2 * window) << "not ended when the window passed";
    EXPECT_EQ(Orchestrator().ActiveCount(), 0);
    EXPECT_FALSE(Orchestrator().TryGetAgent("d-1"));
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.CallsNamed("AgentUnregistered").empty());
    EXPECT_TRUE(server.CallsNamed("EndAgentSession").empty());
    EXPECT_EQ(claude->Cleaned().size(), 3u);
}

TEST_F(AgentOrchestratorLifecycle, DisposalWaitsForACleanUpThatAFinalisationBegan) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    claude->OnCleanup = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    LaunchRunning({.AgentId = "leaving"});
    const auto worktree = Orchestrator().TryGetAgent("leaving")->Worktree.Path;
    // The program ends by itself: its finalisation claims the clean-up and stops in the launcher's.
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"leaving","text":"/exit","attachment_ids":[]})"}), 1u);
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    auto disposal = Velmorant::Tests::Support::Start(Orchestrator().DisposeAsync(), pool.get_executor());
    EXPECT_EQ(disposal.wait_for(500ms), std::future_status::timeout) << "returned with a clean-up under way";
    EXPECT_TRUE(fs::exists(worktree));
    release.set_value();
    ASSERT_EQ(disposal.wait_for(30s), std::future_status::ready);
    disposal.get();
    EXPECT_FALSE(fs::exists(worktree));
}

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
