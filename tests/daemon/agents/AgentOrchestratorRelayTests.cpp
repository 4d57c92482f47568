// The orchestrator's relay and stop against the fake server: output byte for byte, typed input,
// keys and resizes, stops of agents that cooperate, ignore "/exit" and SIGTERM, or read nothing, and
// a server that stops reading, which holds the relay at its bound and then gets every byte once.
#include "daemon/agents/OrchestratorTestSupport.hpp"
#include "support/Await.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

class AgentOrchestratorRelay : public OrchestratorFixture {};

// What the flood scenario writes, as the terminal hands it on (its line feeds become "\r\n").
std::string ExpectedFlood() {
    std::string block;
    for (int line = 0; block.size() < 64 * 1024; ++line) block += "flood line " + std::to_string(line) + " ....\n";
    std::string written;
    while (written.size() < 5 * 512 * 1024) written += block;
    written += "caf\xC3\xA9 \x1B[31mRED\x1B[0m\nFLOOD-END\n";
    std::string onTerminal;
    for (const char c : written) {
        if (c == '\n') onTerminal += '\r';
        onTerminal += c;
    }
    return onTerminal;
}

TEST_F(AgentOrchestratorRelay, RelaysMoreThanTwoMebibytesByteForByteWithSplitCharactersAsTheyCame) {
    SendLaunch({.AgentId = "flood", .Scenario = "flood"});
    ASSERT_TRUE(Support::WaitUntil([&] { return UnregistrationsOf("flood") == 1; }, 60s));
    const auto expected = ExpectedFlood();
    const auto relayed = OutputOf("flood");
    ASSERT_EQ(relayed.size(), expected.size());
    // The flood ends with a character and an escape sequence written in halves.
    EXPECT_TRUE(relayed == expected) << "the relayed bytes differ from what the agent wrote";
    // One "Running" for the first chunk, none for later ones, then the end (a flood over within
    // the start-up window counts as a failed start).
    const auto statuses = StatusesOf("flood");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Running");
}

TEST_F(AgentOrchestratorRelay, TypesInputPressesKeysAndResizes) {
    LaunchRunning({.AgentId = "typed"});
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"typed","text":"hello there","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("typed", "ECHO:hello there\r\n"));
    // Unknown agents and unknown keys do nothing, and the queue goes on.
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"nobody","text":"lost","attachment_ids":["att-1"]})"}), 1u);
    ASSERT_EQ(server.Send("SendSpecialKey", {"\"typed\"", "\"NoSuchKey\""}), 1u);
    ASSERT_EQ(server.Send("SendSpecialKey", {"\"typed\"", "\"Enter\""}), 1u);
    EXPECT_TRUE(WaitForOutput("typed", "ECHO:\r\n"));
    ASSERT_EQ(server.Send("ResizeTerminal", {R"({"agent_id":"nobody","cols":10,"rows":10})"}), 1u);
    ASSERT_EQ(server.Send("ResizeTerminal", {R"({"agent_id":"typed","cols":100,"rows":30})"}), 1u);
    EXPECT_TRUE(WaitForOutput("typed", "SIZE 30 100"));
    // Each size is passed as its low 16 bits.
    ASSERT_EQ(server.Send("ResizeTerminal", {R"({"agent_id":"typed","cols":65616,"rows":65560})"}), 1u);
    EXPECT_TRUE(WaitForOutput("typed", "SIZE 24 80"));
    EXPECT_TRUE(server.RestRequestsTo(FakeServer::RestEndpoint::Attachment).empty());
    EXPECT_TRUE(logs->Named("LogHandlerThrew").empty());
}

struct StopCase {
    const char* Scenario;
    bool TimesOut;
};

TEST_F(AgentOrchestratorRelay, StopsCooperatingAndStubbornAgentsWithinTheirWindows) {
    options.GracefulExitWindow = 400ms;
    options.StopTerminationWindow = 400ms;
    const StopCase cases[] = {{"echo", false}, {"ignore-exit", true}, {"ignore-term", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scenario);
        const std::string id = std::string("stop-") + c.Scenario;
        LaunchRunning({.AgentId = id, .Scenario = c.Scenario});
        ASSERT_TRUE(WaitForOutput(id, "READY"));
        ASSERT_EQ(server.Send("StopAgent", {"\"" + id + "\""}), 1u);
        ASSERT_TRUE(Gone(id));
        EXPECT_EQ(StatusesOf(id), (std::vector<std::string>{"Running", "Completed"}));
        EXPECT_EQ(SessionEndsOf(id), std::vector<std::string>{"agent_stopped"});
        EXPECT_EQ(UnregistrationsOf(id), 1u);
        EXPECT_TRUE(LaunchFailuresOf(id).empty());
    }
    const auto timeouts = logs->Named("LogGracefulExitTimedOut");
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[0].Message,
              "Graceful /exit window of 0.4s elapsed for agent stop-ignore-exit without claude "
              "exiting; falling back to SIGTERM");
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
}

TEST_F(AgentOrchestratorRelay, AProgramThatReadsNothingHoldsNeitherInputNorTheStop) {
    options.InputWriteBound = 300ms;
    options.GracefulExitWindow = 300ms;
    options.StopTerminationWindow = 300ms;
    LaunchRunning({.AgentId = "deaf", .Scenario = "no-read"});
    LaunchRunning({.AgentId = "other"});
    // Far more than a terminal holds: the write cannot finish while nobody reads.
    const std::string big(256 * 1024, 'x');
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"deaf","text":")" + big + R"(","attachment_ids":[]})"}), 1u);
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"other","text":"after","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("other", "ECHO:after"));
    EXPECT_TRUE(logs->WaitForEvent("LogInputDropped"));
    EXPECT_EQ(logs->Named("LogInputDropped").at(0).Message,
              "Input for agent deaf dropped: its program read nothing for 0.3s");
    ASSERT_EQ(server.Send("StopAgent", {"\"deaf\""}), 1u);
    ASSERT_TRUE(Gone("deaf"));
    EXPECT_EQ(SessionEndsOf("deaf"), std::vector<std::string>{"agent_stopped"});
}

TEST_F(AgentOrchestratorRelay, AStopWaitingOutItsWindowHoldsNoOtherCommand) {
    // Far longer than the bounded waits below: only a stop beside the queue lets them pass.
    options.GracefulExitWindow = 60s;
    options.StopTerminationWindow = 500ms;
    LaunchRunning({.AgentId = "stubborn", .Scenario = "ignore-exit"});
    LaunchRunning({.AgentId = "other"});
    ASSERT_EQ(server.Send("StopAgent", {"\"stubborn\""}), 1u);
    ASSERT_TRUE(logs->WaitForEvent("LogStopping"));
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"other","text":"meanwhile","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("other", "ECHO:meanwhile"));
    ASSERT_EQ(server.Send("StopAgent", {"\"other\""}), 1u);
    EXPECT_TRUE(Gone("other"));
    EXPECT_NE(Orchestrator().TryGetAgent("stubborn"), nullptr) << "still inside its window";
}

TEST_F(AgentOrchestratorRelay, StopsAnAgentOnceHoweverManyStopsArrive) {
    options.GracefulExitWindow = 500ms;
    options.StopTerminationWindow = 500ms;
    LaunchRunning({.AgentId = "once", .Scenario = "ignore-exit"});
    auto agent = Orchestrator().TryGetAgent("once");
    ASSERT_TRUE(agent);
    // The server's stop and a second one from elsewhere (the stuck rule's path) at once.
    auto direct = Velmorant::Tests::Support::Start(Orchestrator().HandleStopAgent("once"), pool.get_executor());
    ASSERT_EQ(server.Send("StopAgent", {"\"once\""}), 1u);
    ASSERT_EQ(server.Send("StopAgent", {"\"once\""}), 1u);
    ASSERT_EQ(direct.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(Gone("once"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(StatusesOf("once"), (std::vector<std::string>{"Running", "Completed"}));
    EXPECT_EQ(SessionEndsOf("once"), std::vector<std::string>{"agent_stopped"});
    EXPECT_EQ(UnregistrationsOf("once"), 1u);
    EXPECT_EQ(logs->Named("LogStopping").size(), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return EventsOf("once").size() >= 2; }, 20s));
    std::this_thread::sleep_for(300ms);
    std::size_t stops = 0;
    for (const auto& event : EventsOf("once")) stops += event.rfind("AgentRunStopped", 0) == 0;
    EXPECT_EQ(stops, 1u);
}

TEST_F(AgentOrchestratorRelay, InputForAStoppingAgentNeverLandsInsideItsExitCommand) {
    // Pauses long enough that input arriving after the stop began would fall between "/exit" and
    // its carriage return.
    options.TypingPause = 400ms;
    options.GracefulExitWindow = 2s;
    options.StopTerminationWindow = 500ms;
    LaunchRunning({.AgentId = "leaving", .Scenario = "ignore-exit"});
    ASSERT_TRUE(WaitForOutput("leaving", "READY"));
    ASSERT_EQ(server.Send("StopAgent", {"\"leaving\""}), 1u);
    ASSERT_TRUE(logs->WaitForEvent("LogStopping"));
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"leaving","text":"typed","attachment_ids":[]})"}), 1u);
    ASSERT_EQ(server.Send("SendSpecialKey", {"\"leaving\"", "\"Enter\""}), 1u);
    ASSERT_TRUE(Gone("leaving"));
    const auto output = OutputOf("leaving");
    EXPECT_NE(output.find("ECHO:/exit\r"), std::string::npos) << output;
    EXPECT_EQ(output.find("typed"), std::string::npos) << output;
    EXPECT_EQ(logs->Named("LogInputForStoppingAgentDropped").size(), 2u);
}

TEST_F(AgentOrchestratorRelay, ARelaunchInsideTheOldRunsExitWindowStillEndsTheOldSessionFirst) {
    options.GracefulExitWindow = 3s;
    options.StopTerminationWindow = 500ms;
    LaunchRunning({.AgentId = "again", .Scenario = "ignore-exit"});
    ASSERT_EQ(server.Send("StopAgent", {"\"again\""}), 1u);
    ASSERT_TRUE(logs->WaitForEvent("LogStopping"));
    SendLaunch({.AgentId = "again"});
    ASSERT_TRUE(Support::WaitUntil([&] { return ArgumentsOf("AgentRegistered", "again").size() == 2; }, 20s));
    ASSERT_TRUE(Support::WaitUntil([&] { return SessionEndsOf("again").size() >= 1; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SessionEndsOf("again"), std::vector<std::string>{"agent_stopped"});
    // Before the server hears of the new run under the same id.
    std::size_t endAt = 0, registeredAt = 0, index = 0, registrations = 0;
    for (const auto& call : server.Calls()) {
        ++index;
        if (call.Method == "EndAgentSession" && endAt == 0) endAt = index;
        if (call.Method == "AgentRegistered" && ++registrations == 2) registeredAt = index;
    }
    EXPECT_LT(endAt, registeredAt);
    const auto current = Orchestrator().TryGetAgent("again");
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->IsLive());
}

TEST_F(AgentOrchestratorRelay, AServerThatStopsReadingFillsTheAgentsTerminalAndThenGetsEveryByteOnce) {
    using Cli::Daemon::Services::TerminalOutputRelay;
    // Far more than the socket buffers, the hub client's queue and the relay's bound hold together.
    constexpr std::size_t Total = 24 * 1024 * 1024;
    ::setenv("FAKE_AGENT_BYTES", std::to_string(Total).c_str(), 1);
    ::setenv("FAKE_AGENT_SEED", "7", 1);
    // The fake program makes all its bytes before it prints the first, which under
    // ThreadSanitizer on a busy machine takes longer than any launch of the daemon's.
    LaunchRunning({.AgentId = "held", .Scenario = "binary"}, 120s);
    ::unsetenv("FAKE_AGENT_BYTES");
    ::unsetenv("FAKE_AGENT_SEED");
    server.PauseReading(true);
    const auto agent = Orchestrator().TryGetAgent("held");
    ASSERT_TRUE(agent);

    // The relay reaches its bound and holds there; the program, blocked on its terminal, lives on.
    ASSERT_TRUE(
        Support::WaitUntil([&] { return agent->Relay->PeakUnsentBytes() >= TerminalOutputRelay::MaxUnsentBytes; }, 60s))
        << agent->Relay->PeakUnsentBytes();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(agent->Relay->PeakUnsentBytes(), TerminalOutputRelay::MaxUnsentBytes + 4096);
    EXPECT_FALSE(agent->Process->HasExited());

    server.PauseReading(false);
    ASSERT_TRUE(Support::WaitUntil([&] { return UnregistrationsOf("held") == 1; }, 120s));
    const auto relayed = OutputOf("held");
    ASSERT_EQ(relayed.size(), Total);
    EXPECT_TRUE(relayed == Cli::Daemon::Pty::Testing::Pseudorandom(Total, 7)) << "lost, repeated or reordered bytes";
    // Gathered while each send was under way: fewer messages than 4 KiB chunks. How many fewer
    // depends on the machine's load once the server reads again (half of them on a quiet one).
    EXPECT_LT(ArgumentsOf("SendTerminalOutput", "held").size(), Total / 4096 * 3 / 4);
}

// What the ticker agent sent on one connection: nothing before its last registration there, then
// the whole history from the first tick and the live ticks, each once and in order.
void ExpectEveryTickOnceInOrderAfterTheRegistration(const FakeServer::FakeTessarineServer& server,
                                                    const AgentCalls& calls, const std::string& agentId,
                                                    std::uint64_t connection) {
    const auto heard = server.Calls();
    std::size_t lastRegistration = heard.size();
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const auto& call = heard[i];
        if (call.ConnectionSerial != connection || call.Arguments.empty()) continue;
        if (call.Arguments[0].find(R"("agent_id":")" + agentId + "\"") == std::string::npos) continue;
        if (call.Method == "AgentRegistered") lastRegistration = i;
    }
    ASSERT_LT(lastRegistration, heard.size()) << "not registered on the new connection";
    for (std::size_t i = 0; i < lastRegistration; ++i) {
        const auto& call = heard[i];
        if (call.ConnectionSerial != connection || call.Method != "SendTerminalOutput") continue;
        ASSERT_EQ(call.Arguments[0].find(R"("agent_id":")" + agentId + "\""), std::string::npos)
            << "output before the re-registration";
    }
    long expected = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectConsecutiveTicks(calls.OutputOn(agentId, connection), &expected));
    EXPECT_GT(expected, 40);
}

// A tick well past what the agent had buffered by now.
std::string ATickPastTheBuffer(const Cli::Daemon::Services::AgentInstance& agent) {
    std::string buffered;
    for (const auto& chunk : agent.OutputBuffer.GetAll()) buffered.append(chunk->begin(), chunk->end());
    const auto last = buffered.rfind("TICK ");
    if (last == std::string::npos) return "TICK 50\r\n";
    return "TICK " + std::to_string(std::stol(buffered.substr(last + 5)) + 50) + "\r\n";
}

TEST_F(AgentOrchestratorRelay, AfterAReconnectTheNewConnectionGetsTheHistoryThenTheLiveStreamWithoutGapsOrRepeats) {
    LaunchRunning({.AgentId = "tick", .Scenario = "ticker:2"});
    ASSERT_TRUE(WaitForOutput("tick", "TICK 30\r\n"));
    // Output goes on through the loss, the reconnect and the re-announcement.
    ASSERT_GE(server.DropConnections(), 1u);
    const auto again = server.WaitForCall("DaemonConnect", 2, 30s);
    ASSERT_TRUE(again);
    const auto second = again->ConnectionSerial;
    ASSERT_TRUE(Support::WaitUntil([&] { return ArgumentsOf("AgentRegistered", "tick").size() == 2; }, 30s));
    // Live ticks follow the history: one well past what the agent had printed by now arrives too.
    std::this_thread::sleep_for(200ms);
    const auto later = ATickPastTheBuffer(*Orchestrator().TryGetAgent("tick"));
    ASSERT_TRUE(
        Support::WaitUntil([&] { return calls.OutputOn("tick", second).find(later) != std::string::npos; }, 30s))
        << "the live stream did not go on after the replay";
    ASSERT_EQ(server.Send("StopAgent", {"\"tick\""}), 1u);
    ASSERT_TRUE(Gone("tick"));
    ExpectEveryTickOnceInOrderAfterTheRegistration(server, calls, "tick", second);
}

// A reconnect whose registration or re-announcement the server refuses once: the connection is up,
// so the agent's output must reach it all the same, once the next heartbeat finds it known.
struct RefusedAfterReconnect {
    std::string Method;
};

class AgentOrchestratorRelayRefused : public AgentOrchestratorRelay,
                                      public ::testing::WithParamInterface<RefusedAfterReconnect> {};

TEST_P(AgentOrchestratorRelayRefused, TheLiveStreamGoesOnOnceTheServerKnowsTheConnectionAgain) {
    // Long enough for the hub client's own reconnect to end between two pings: a ping while it is
    // under way fails and forces a fresh connection, which registers by another road.
    options.DaemonHeartbeatPeriod = 3s;
    LaunchRunning({.AgentId = "tick", .Scenario = "ticker:2"});
    ASSERT_TRUE(WaitForOutput("tick", "TICK 30\r\n"));
    const auto pings = server.CallsNamed("DaemonPing").size();
    ASSERT_TRUE(server.WaitForCall("DaemonPing", pings + 1, 10s));
    server.QueueAnswer(GetParam().Method, FakeServer::HubAnswer::Error("refused by the test"));
    ASSERT_GE(server.DropConnections(), 1u);
    const auto again = server.WaitForCall("DaemonConnect", 2, 30s);
    ASSERT_TRUE(again);
    const auto second = again->ConnectionSerial;
    // The refused call (the launch made the first AgentRegistered); what the agent prints from now
    // on must reach the server.
    ASSERT_TRUE(server.WaitForCall(GetParam().Method, 2, 30s));
    std::this_thread::sleep_for(200ms);
    const auto later = ATickPastTheBuffer(*Orchestrator().TryGetAgent("tick"));
    ASSERT_TRUE(
        Support::WaitUntil([&] { return calls.OutputOn("tick", second).find(later) != std::string::npos; }, 30s))
        << "the live stream stayed paused after the refused " << GetParam().Method;
    ASSERT_EQ(server.Send("StopAgent", {"\"tick\""}), 1u);
    ASSERT_TRUE(Gone("tick"));
    ExpectEveryTickOnceInOrderAfterTheRegistration(server, calls, "tick", second);
}

INSTANTIATE_TEST_SUITE_P(FirstCallAfterTheReconnect, AgentOrchestratorRelayRefused,
                         ::testing::Values(RefusedAfterReconnect{"AgentRegistered"},
                                           RefusedAfterReconnect{"DaemonConnect"}),
                         [](const auto& info) { return info.param.Method; });

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
