// The built daemon killed outright with agents running: its agents' terminals hang up so they end
// within seconds, and the next daemon of the same name takes the lock, ends the agents that ignored
// the hang-up and removes the worktrees and branches the killed one left.
#include "daemon/faults/DaemonFaultFixture.hpp"

namespace Velmorant::Tests::Faults {
namespace {

class KilledDaemon : public DaemonFaultFixture {};

TEST_F(KilledDaemon, ItsAgentsEndAndTheNextDaemonOfTheNameClearsWhatTheyLeft) {
    StartDaemon();
    // A cooperating one, one that ignores SIGTERM and one that floods without end.
    LaunchRunning({.AgentId = "killed-1"});
    LaunchRunning({.AgentId = "killed-2", .Scenario = "ignore-term"});
    Launch({.AgentId = "killed-3", .Scenario = "count"});
    ASSERT_TRUE(calls.WaitForOutput("killed-3", "000000000000001\n", 30s));
    std::vector<pid_t> agents;
    for (const auto* id : {"killed-1", "killed-2", "killed-3"}) {
        agents.push_back(AgentPid(id));
        ASSERT_GT(agents.back(), 0) << id;
    }
    ASSERT_EQ(WorktreeCount(), 3u);

    KillDaemon();
    // A terminal whose other end is gone sends its session SIGHUP; nothing else ends them.
    EXPECT_TRUE(Support::WaitUntil(
        [&] { return std::none_of(agents.begin(), agents.end(), [](pid_t pid) { return Runs(pid); }); }, 5s))
        << "an agent outlived its daemon's terminal";
    EXPECT_EQ(WorktreeCount(), 3u) << "nobody has cleaned up yet";
    EXPECT_NE(OwnRefs(), "");

    StartDaemon();
    EXPECT_EQ(WorktreeCount(), 0u) << Worktrees::ReadText(Sub("daemon.log"));
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(Worktrees::Git(repo_, {"worktree", "list", "--porcelain"}).find(".tessarine"), std::string::npos);
    EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(KilledDaemon, AgentsThatIgnoreTheHangUpAreEndedByTheNextDaemonOfTheName) {
    StartDaemon();
    // Both ignore SIGHUP and SIGTERM: one stays itself, one ends but leaves a process holding on.
    LaunchRunning({.AgentId = "linger-1", .Scenario = "linger"});
    LaunchRunning({.AgentId = "hold-1", .Scenario = "hold"});
    const auto hold = RecordOf("hold-1");
    ASSERT_TRUE(hold && hold->Values.count("grandchild"));
    const std::vector<pid_t> processes = {AgentPid("linger-1"), AgentPid("hold-1"),
                                          static_cast<pid_t>(std::stol(hold->Values.at("grandchild")))};
    for (const pid_t pid : processes) ASSERT_GT(pid, 0);

    KillDaemon();
    // The hold agent ends at its terminal's hang-up; by then the hang-up has reached them all.
    EXPECT_TRUE(Support::WaitUntil([&] { return !Runs(processes[1]); }, 5s));
    EXPECT_TRUE(Runs(processes[0]) && Runs(processes[2])) << "nothing to show: they did not outlive their daemon";

    StartDaemon();
    for (const pid_t pid : processes) EXPECT_FALSE(Runs(pid)) << pid << " outlived the next daemon's start";
    EXPECT_EQ(WorktreeCount(), 0u) << Worktrees::ReadText(Sub("daemon.log"));
    // A failing run leaves nothing running for its 600 s.
    for (const pid_t pid : processes)
        if (Runs(pid)) ::kill(pid, SIGKILL);
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::Faults
