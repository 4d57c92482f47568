// The orchestrator in process, with short windows, against agents that fight their stop: they
// ignore "/exit" and SIGTERM, keep the terminal open through a grandchild, never read, or print
// without end. Every stop ends inside its window, the serial command queue goes on to the next
// command, and no process, worktree or branch of theirs is left.
#include "support/ProcessState.hpp"
#include "support/Stopwatch.hpp"
#include "daemon/agents/OrchestratorTestSupport.hpp"

namespace Velmorant::Tests::Faults {
namespace {

using namespace std::chrono_literals;
using Orchestrator::AgentOrchestrator;
using Orchestrator::LaunchSpec;
using Support::Runs;

class HostileAgents : public Orchestrator::OrchestratorFixture {
protected:
    std::vector<pid_t> PidsOf(const std::string& agentId) const {
        std::vector<pid_t> pids;
        const auto record = RecordOf(agentId);
        if (!record) return pids;
        for (const auto* key : {"pid", "grandchild"})
            if (record->Values.count(key)) pids.push_back(static_cast<pid_t>(std::stol(record->Values.at(key))));
        return pids;
    }
};

TEST_F(HostileAgents, EveryStopEndsInItsWindowWhileTheQueueMovesOnAndNothingIsLeft) {
    options.GracefulExitWindow = 1s;
    options.StopTerminationWindow = 1s;
    options.ExitWait = 1s;
    options.InputWriteBound = 1s;
    struct Hostile {
        std::string Id;
        std::string Scenario;
        std::string Ready;
    };
    const std::vector<Hostile> hostiles = {
        {"deaf", "ignore-term", "READY"},  // ignores "/exit" and SIGTERM
        {"holder", "hold", "GRANDCHILD"},  // and its grandchild keeps the terminal open
        {"mute", "no-read", "READY"},      // never reads what is typed
        {"spewer", "spew", "spew spew"},   // prints without end, ignoring SIGTERM
    };
    LaunchRunning({.AgentId = "bystander"});
    std::vector<pid_t> pids;
    for (const auto& hostile : hostiles) {
        LaunchRunning({.AgentId = hostile.Id, .Scenario = hostile.Scenario});
        ASSERT_TRUE(WaitForOutput(hostile.Id, hostile.Ready)) << hostile.Id;
        const auto own = PidsOf(hostile.Id);
        ASSERT_FALSE(own.empty()) << hostile.Id;
        pids.insert(pids.end(), own.begin(), own.end());
    }
    ASSERT_EQ(PidsOf("holder").size(), 2u) << "the grandchild was not recorded";
    ASSERT_EQ(WorktreeCount(), 5u);

    // More than its terminal takes, so the stop's "/exit" finds the input full too.
    const Support::Stopwatch start;
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"mute","text":")" + std::string(64 * 1024, 'x') +
                                        R"(","attachment_ids":[]})"}),
              1u);
    for (const auto& hostile : hostiles) ASSERT_EQ(server.Send("StopAgent", {LaunchSpec::Quote(hostile.Id)}), 1u);
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"bystander","text":"still served","attachment_ids":[]})"}), 1u);

    // One after the other, each within the "/exit" window and the termination window; the
    // defaults (15 s and 10 s) would take a minute and a half.
    const auto bound =
        options.InputWriteBound + hostiles.size() * (options.GracefulExitWindow + options.StopTerminationWindow) + 10s;
    ASSERT_TRUE(
        WaitForOutput("bystander", "ECHO:still served", std::chrono::duration_cast<std::chrono::milliseconds>(bound)))
        << "the command after the stops was not served";
    for (const auto& hostile : hostiles)
        EXPECT_TRUE(Support::WaitUntil([&] { return UnregistrationsOf(hostile.Id) == 1; }, 10s)) << hostile.Id;
    EXPECT_LT(start.Elapsed(), bound);
    EXPECT_EQ(logs->Named("LogInputDropped").size(), 1u) << "the input for the terminal that reads nothing";

    EXPECT_TRUE(Support::WaitUntil(
        [&] { return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return Runs(pid); }); }, 10s))
        << "a hostile agent or its grandchild outlived its stop";
    EXPECT_EQ(WorktreeCount(), 1u) << "only the bystander's worktree stays";
    const auto refs = OwnRefs();
    EXPECT_TRUE(!refs.empty() && refs.find('\n') == std::string::npos) << "only the bystander's branch stays: " << refs;
    for (const auto& hostile : hostiles) {
        EXPECT_EQ(StatusesOf(hostile.Id), (std::vector<std::string>{"Running", "Completed"})) << hostile.Id;
        EXPECT_EQ(SessionEndsOf(hostile.Id), std::vector<std::string>{"agent_stopped"}) << hostile.Id;
    }
}

}  // namespace
}  // namespace Velmorant::Tests::Faults
