// The built daemon hosting fake agents for the fake server: a launch, its output, typed input and a
// stop leaving no worktree or branch, and a shutdown with live agents leaving nothing behind.
#include "daemon/e2e/AgentEndToEndFixture.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

class AgentEndToEnd : public AgentEndToEndFixture {};

TEST_F(AgentEndToEnd, LaunchesRelaysTypesAndStopsAnAgentLeavingNoWorktree) {
    StartDaemon();
    LaunchRunning({.AgentId = "e2e-1"});
    EXPECT_EQ(calls.StatusesOf("e2e-1").at(0), "Running");
    EXPECT_EQ(WorktreeCount(), 1u);
    EXPECT_NE(OwnRefs(), "");

    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"e2e-1","text":"from the server","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(calls.WaitForOutput("e2e-1", "ECHO:from the server"));
    ASSERT_EQ(server.Send("StopAgent", {"\"e2e-1\""}), 1u);
    ASSERT_TRUE(Eventually([&] { return calls.UnregistrationsOf("e2e-1") == 1; }, 30s));
    EXPECT_TRUE(calls.WaitForOutput("e2e-1", "BYE"));
    EXPECT_EQ(calls.StatusesOf("e2e-1"), (std::vector<std::string>{"Running", "Completed"}));
    EXPECT_EQ(calls.SessionEndsOf("e2e-1"), std::vector<std::string>{"agent_stopped"});
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(AgentEndToEnd, AShutdownWithLiveAgentsLeavesNoProcessWorktreeOrBranch) {
    StartDaemon();
    LaunchRunning({.AgentId = "live-1"});
    LaunchRunning({.AgentId = "live-2", .Scenario = "ignore-exit"});
    LaunchRunning({.AgentId = "live-3", .Scenario = "ignore-term"});
    EXPECT_EQ(WorktreeCount(), 3u);

    EXPECT_EQ(StopDaemon(), 0);
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_TRUE(server.CallsNamed("AgentUnregistered").empty());
    // The fixture's tear-down finds no process of this test: the daemon and its agents are gone.
}

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
