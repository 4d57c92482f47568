// The agent record: its initial state, the one "Starting" to "Running" change, liveness, the texts.
#include "velmorant-daemon/Services/Agents/AgentInstance.hpp"

#include "platform/async/ManualClock.hpp"
#include "velmorant-daemon/Pty/NoopPtyProcess.hpp"

#include <gtest/gtest.h>

namespace Velmorant::Cli::Daemon::Services {
namespace {

TEST(AgentInstance, StartsAsAFreshRecordAndTurnsRunningOnce) {
    Platform::Async::ManualClock clock;
    AgentInstance agent("a1", "prompt", std::nullopt, "high", "/repo", "claude", NoopPtyProcess::Instance(),
                        WorktreeInfo{"/repo/.tessarine/worktrees/agent-1", "tessarine/x", "/repo", false, std::nullopt},
                        Platform::Async::CancelSource(), clock);
    EXPECT_EQ(agent.Status.load(), AgentStatus::Starting);
    EXPECT_TRUE(agent.IsLive());
    EXPECT_EQ(agent.CreatedAt, clock.Now());
    EXPECT_EQ(agent.LastOutputAt.load(), clock.Now());
    EXPECT_FALSE(agent.HasReceivedOutput);
    EXPECT_FALSE(agent.SessionId.has_value());
    EXPECT_TRUE(agent.OutputBuffer.GetAll().empty());
    EXPECT_EQ(agent.PendingEndReason.load(), SessionEndReason::AgentExited);
    EXPECT_FALSE(agent.ReadCts.IsCancellationRequested());

    EXPECT_TRUE(agent.TryMarkRunning());
    EXPECT_FALSE(agent.TryMarkRunning()) << "only the first output turns the agent Running";
    agent.Status = AgentStatus::Completed;
    EXPECT_FALSE(agent.TryMarkRunning()) << "a stopped agent never turns Running again";
    EXPECT_FALSE(agent.IsLive());
}

TEST(AgentInstance, StatusAndEndReasonTexts) {
    const std::pair<AgentStatus, const char*> statuses[] = {{AgentStatus::Starting, "Starting"},
                                                            {AgentStatus::Running, "Running"},
                                                            {AgentStatus::Completed, "Completed"},
                                                            {AgentStatus::Failed, "Failed"}};
    for (const auto& [status, text] : statuses) EXPECT_EQ(ToText(status), text);
    EXPECT_EQ(ToText(SessionEndReason::AgentExited), "agent_exited");
    EXPECT_EQ(ToText(SessionEndReason::AgentStopped), "agent_stopped");
}

}  // namespace
}  // namespace Velmorant::Cli::Daemon::Services
