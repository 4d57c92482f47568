// The built daemon hosting fake agents for the fake server: a launch of each vendor, its output,
// typed input and a stop leaving no process, worktree or branch, codex's hooks and its permission
// hook through the bridge, and a shutdown with live agents leaving nothing behind.
#include "daemon/e2e/AgentEndToEndFixture.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

class AgentEndToEnd : public AgentEndToEndFixture {
protected:
    // What the fake program recorded of its start: vendor, arguments, folder, size and the
    // daemon's variables. Returns its pid.
    pid_t ExpectStartedIn(const std::string& agentId, const std::string& worktree,
                          const std::vector<std::string>& arguments) {
        const auto record = RecordOf(agentId);
        EXPECT_TRUE(record) << "no record of " << agentId;
        if (!record) return -1;
        EXPECT_EQ(record->Values.at("argc"), std::to_string(arguments.size() + 1));
        for (std::size_t i = 0; i < arguments.size(); ++i)
            EXPECT_EQ(record->Values.at("argv[" + std::to_string(i + 1) + "]"), arguments[i]) << "argument " << i + 1;
        EXPECT_EQ(record->Values.at("cwd"), fs::canonical(worktree).string());
        EXPECT_EQ(record->Values.at("winsize"), "40 120");
        EXPECT_EQ(record->Environment.at("VELMORANT_RENDERED_AGENT"), "1");
        EXPECT_EQ(record->Environment.at("VELMORANT_AGENT_ID"), agentId);
        EXPECT_EQ(record->Environment.at("VELMORANT_URL"), server.BaseUrl());
        EXPECT_EQ(record->Environment.at("VELMORANT_DAEMON_URL").rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_EQ(record->Environment.count("VELMORANT_REVIEW_PR"), 0u);
        return static_cast<pid_t>(std::stol(record->Values.at("pid")));
    }

    void ExpectOnItsOwnBranch(const std::string& worktree) {
        const auto branch = Worktrees::Git(worktree, {"rev-parse", "--abbrev-ref", "HEAD"});
        EXPECT_EQ(branch.rfind("tessarine/", 0), 0u) << branch;
        EXPECT_EQ(Worktrees::Git(worktree, {"rev-parse", "HEAD"}), mainCommit_);
    }
};

TEST_F(AgentEndToEnd, LaunchesRelaysTypesAndStopsAnAgentLeavingNoWorktree) {
    StartDaemon();
    LaunchRunning({.AgentId = "e2e-1"});
    EXPECT_EQ(calls.StatusesOf("e2e-1").at(0), "Running");
    EXPECT_EQ(WorktreeCount(), 1u);
    const auto worktree = WorktreeOf("e2e-1");
    ASSERT_FALSE(worktree.empty());
    ExpectOnItsOwnBranch(worktree);
    const auto pid =
        ExpectStartedIn("e2e-1", worktree, {"--effort", "high", "--model", "sonnet", "--", "fake-scenario=echo"});

    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"e2e-1","text":"from the server","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(calls.WaitForOutput("e2e-1", "ECHO:from the server"));
    ASSERT_EQ(server.Send("StopAgent", {"\"e2e-1\""}), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return calls.UnregistrationsOf("e2e-1") == 1; }, 30s));
    EXPECT_TRUE(calls.WaitForOutput("e2e-1", "BYE"));
    EXPECT_EQ(calls.StatusesOf("e2e-1"), (std::vector<std::string>{"Running", "Completed"}));
    EXPECT_EQ(calls.SessionEndsOf("e2e-1"), std::vector<std::string>{"agent_stopped"});
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(AgentEndToEnd, ACodexAgentNeedsItsHooksThenRunsAsksAndStopsWithoutATrace) {
    server.SetAnswer(
        "RequestPermission",
        FakeServer::HubAnswer::Result(
            R"({"behavior":"allow","apply_permissions":[{"type":"rule"}],"updated_input":{"command":"ls"}})"));
    StartDaemon();

    // Without the product's hooks in the user's codex folder the launch is refused and undone.
    Launch({.AgentId = "codex-0", .Vendor = "codex"});
    ASSERT_TRUE(Support::WaitUntil([&] { return !calls.LaunchFailuresOf("codex-0").empty(); }, 30s));
    EXPECT_EQ(calls.LaunchFailuresOf("codex-0").at(0),
              "Codex hooks not installed. Run `velmorant plugin install --codex` (user scope) or `velmorant plugin "
              "install --codex --project` (project scope) and try again.");
    EXPECT_TRUE(Support::WaitUntil([&] { return WorktreeCount() == 0; }, 30s));
    EXPECT_FALSE(RecordOf("codex-0"));

    std::string hooks = R"({"hooks":{)";
    for (const char* event : {"SessionStart", "Stop", "PermissionRequest"})
        hooks += std::string(hooks.back() == '{' ? "" : ",") + "\"" + event +
                 R"(":[{"hooks":[{"type":"command","command":"velmorant codex-hook )" + event + "\"}]}]";
    Worktrees::WriteText(fs::path(Sub("home")) / ".codex/hooks.json", hooks + "}}");

    LaunchRunning({.AgentId = "codex-1", .Vendor = "codex", .Effort = "max"});
    const auto worktree = WorktreeOf("codex-1");
    ASSERT_FALSE(worktree.empty());
    ExpectOnItsOwnBranch(worktree);

    const auto pid = ExpectStartedIn(
        "codex-1", worktree,
        {"--cd", worktree, "--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-m", "sonnet", "-c",
         "model_reasoning_effort=\"xhigh\"", "--no-alt-screen", "--", "fake-scenario=echo"});
    const auto trust = Worktrees::ReadText(fs::path(Sub("home")) / ".codex/config.toml");
    EXPECT_NE(trust.find("[projects.\"" + worktree + "\"]\ntrust_level = \"trusted\""), std::string::npos) << trust;

    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"codex-1","text":"hello codex","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(calls.WaitForOutput("codex-1", "ECHO:hello codex"));

    // codex's own hook body reaches the server; its answer carries the behaviour alone.
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"codex-1","text":"perm","attachment_ids":[]})"}), 1u);
    const auto asked = server.WaitForCall("RequestPermission", 1, 30s);
    ASSERT_TRUE(asked);
    ASSERT_GE(asked->Arguments.size(), 3u);
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[0]).AsString(), "0199a21381c078008aa1bbab2a035a53");
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[1]).AsString(), "Bash");
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[2]).ToJson(),
              R"({"command":"ls -la","description":"list the worktree"})");
    EXPECT_TRUE(calls.WaitForOutput(
        "codex-1",
        R"(PERMISSION:{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"))
        << calls.OutputOf("codex-1");

    ASSERT_EQ(server.Send("StopAgent", {"\"codex-1\""}), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return calls.UnregistrationsOf("codex-1") == 1; }, 30s));
    EXPECT_TRUE(calls.WaitForOutput("codex-1", "BYE"));
    EXPECT_EQ(calls.StatusesOf("codex-1"), (std::vector<std::string>{"Running", "Completed"}));
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_FALSE(fs::exists(worktree));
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

// Behind a proxy that passes no WebSocket upgrades the daemon works over what the server offers.
class AgentEndToEndOverEachTransport : public AgentEndToEndFixture,
                                       public ::testing::WithParamInterface<FakeServer::HubTransport> {};

TEST_P(AgentEndToEndOverEachTransport, RegistersAndRelaysAnAgentOverTheOnlyTransportOffered) {
    server.SetTransports({GetParam()});
    StartDaemon();
    const auto connections = server.Connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections.back().Transport, GetParam());
    LaunchRunning({.AgentId = "t-1"});
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"t-1","text":"over the transport","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(calls.WaitForOutput("t-1", "ECHO:over the transport"));
    ASSERT_EQ(server.Send("StopAgent", {"\"t-1\""}), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return calls.UnregistrationsOf("t-1") == 1; }, 30s));
    EXPECT_EQ(StopDaemon(), 0);
    EXPECT_TRUE(server.WaitForNoOpenConnection());
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentEndToEndOverEachTransport,
                         ::testing::Values(FakeServer::HubTransport::WebSockets,
                                           FakeServer::HubTransport::ServerSentEvents,
                                           FakeServer::HubTransport::LongPolling),
                         [](const auto& info) { return std::string(FakeServer::HubTransportName(info.param)); });

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
