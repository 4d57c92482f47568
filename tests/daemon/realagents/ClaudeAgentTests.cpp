// The real `claude` hosted by the daemon: a launch in a worktree the program trusts, its tool
// servers, its permission hook through the bridge to the server (allow, deny, a changed input, a
// rule to keep), its screen through the relay, a review launch with its tool server, and a stop
// that leaves nothing behind.
#include <gtest/gtest.h>

#include "daemon/realagents/RealAgentFixture.hpp"

namespace Velmorant::Tests::RealAgents {
namespace {

using FakeServer::HubAnswer;

class RealClaude : public RealAgentFixture {
protected:
    // The arguments of the server's `count`-th RequestPermission, parsed.
    std::vector<JsonNode> PermissionAsked(std::size_t count) {
        const auto call = server.WaitForCall("RequestPermission", count, 60s);
        EXPECT_TRUE(call) << "no RequestPermission #" << count << "\n" << ScreenOf(agent_);
        std::vector<JsonNode> arguments;
        if (call)
            for (const auto& argument : call->Arguments) arguments.push_back(JsonNode::Parse(argument));
        return arguments;
    }

    std::string agent_ = "claude-1";
};

TEST_F(RealClaude, RunsTrustedInItsWorktreeAndTheServerDecidesItsToolCalls) {
    // The user's tool server for the source repository, which the daemon hands to the worktree.
    const std::string companion = (Bin() / "velmorant").string();
    Worktrees::WriteText(Home() / ".claude.json",
                         R"({"hasCompletedOnboarding":true,"projects":{)" + JsonNode(repo_).ToJson() +
                             R"(:{"mcpServers":{"repo-tools":{"command":)" + JsonNode(companion).ToJson() +
                             R"(,"args":["mcp","judge","--session","from-the-user"],"env":{"TOKEN":"secret"}}}}}})");
    const std::string rule =
        R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"touch allowed.txt"}],"behavior":"allow",)"
        R"("destination":"localSettings"}])";
    server.QueueAnswer("RequestPermission",
                       HubAnswer::Result(R"({"behavior":"allow","apply_permissions":)" + rule + "}"));
    server.QueueAnswer("RequestPermission", HubAnswer::Result(R"({"behavior":"deny"})"));
    server.QueueAnswer("RequestPermission",
                       HubAnswer::Result(R"({"behavior":"allow","updated_input":{"command":"touch replaced.txt"}})"));
    StartDaemonWithRealAgents();

    Launch({.AgentId = agent_, .Prompt = "Make the first file.\nFAKE-BASH: touch allowed.txt"});
    const auto worktree = WorktreeOf(agent_);
    ASSERT_FALSE(worktree.empty());
    const auto pid = ProgramPid("claude");

    // No trust dialog stood in the way: the prompt reached the model, with the launch's model and effort.
    const auto first = WaitForModelRequest("/messages", "FAKE-BASH: touch allowed.txt");
    ASSERT_TRUE(first) << ScreenOf(agent_);
    EXPECT_NE(first->Body.Find("model")->AsString().find("sonnet"), std::string::npos);
    EXPECT_EQ(first->Body.Find("output_config")->Find("effort")->AsString(), "high");
    const auto tools = first->ToolNames();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "Bash"), tools.end());
    EXPECT_EQ(ScreenOf(agent_).find("Quicksafetycheck"), std::string::npos);

    // The hook's question reached the server: the session without dashes, the tool, its input.
    const auto asked = PermissionAsked(1);
    ASSERT_EQ(asked.size(), 4u);
    const auto hooks = HookInputs();
    ASSERT_FALSE(hooks.empty());
    std::string session = hooks.at(0).Find("session_id")->AsString();
    std::erase(session, '-');
    EXPECT_EQ(asked[0].AsString(), session);
    EXPECT_EQ(asked[1].AsString(), "Bash");
    EXPECT_EQ(asked[2].Find("command")->AsString(), "touch allowed.txt");
    EXPECT_TRUE(asked[3].IsArray()) << "the program's own suggestions travel along";

    // "allow" ran the command, and the program kept the rule where it keeps a local rule of a git
    // worktree: in the main checkout, the source repository, not in the worktree.
    ASSERT_TRUE(Support::WaitUntil([&] { return fs::exists(fs::path(worktree) / "allowed.txt"); }, 60s))
        << ScreenOf(agent_);
    const auto settings = fs::path(repo_) / ".claude/settings.local.json";
    ASSERT_TRUE(Support::WaitUntil(
        [&] { return Worktrees::ReadText(settings).find("\"Bash(touch allowed.txt)\"") != std::string::npos; }, 30s))
        << Worktrees::ReadText(settings);

    // The daemon's own edits of the worktree did their part: the user's tool server started from
    // the worktree's .mcp.json, enabled without a question and without the user's secrets.
    bool started = false;
    for (const auto& start : CompanionStarts())
        started = started || start == std::vector<std::string>{"mcp", "judge", "--session", "from-the-user"};
    EXPECT_TRUE(started);
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".mcp.json").find("secret"), std::string::npos);

    // "deny" stops the call; a changed input is what runs.
    SendInput(agent_, "FAKE-BASH: touch denied.txt");
    EXPECT_EQ(PermissionAsked(2).at(2).Find("command")->AsString(), "touch denied.txt");
    SendInput(agent_, "FAKE-BASH: touch asked.txt");
    EXPECT_EQ(PermissionAsked(3).at(2).Find("command")->AsString(), "touch asked.txt");
    ASSERT_TRUE(Support::WaitUntil([&] { return fs::exists(fs::path(worktree) / "replaced.txt"); }, 60s))
        << ScreenOf(agent_);
    EXPECT_FALSE(fs::exists(fs::path(worktree) / "denied.txt"));
    EXPECT_FALSE(fs::exists(fs::path(worktree) / "asked.txt"));

    ExpectWholeScreen(agent_, {"ClaudeCode", ClaudeVersion, "FAKE-BASH:touchallowed.txt"});
    StopAndExpectNothingLeft(agent_, pid);
    EXPECT_TRUE(server.ProtocolErrors().empty());
    EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(RealClaude, AReviewStartsTheReviewToolServerAndGivesTheModelTheReviewPrompt) {
    // The origin names the pull request's repository; every other git call reaches the bare origin.
    Worktrees::WriteText(
        Bin() / "git",
        "#!/bin/sh\n"
        "if [ \"$1 $2 $3\" = \"remote get-url origin\" ]; then echo https://github.com/acme/widget.git; exit 0; fi\n"
        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(Bin() / "git", fs::perms::owner_all);
    StartDaemonWithRealAgents();

    agent_ = "review-1";
    Launch(
        {.AgentId = agent_, .Kind = "Review", .Extra = R"(,"review":{"owner":"acme","repo":"widget","pr_number":42})"});
    const auto worktree = WorktreeOf(agent_);
    ASSERT_FALSE(worktree.empty());
    EXPECT_EQ(Worktrees::Git(worktree, {"rev-parse", "HEAD"}), pullRequestCommit_);
    const auto pid = ProgramPid("claude");

    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            for (const auto& start : CompanionStarts())
                if (start ==
                    std::vector<std::string>{"mcp", "review", "--owner", "acme", "--repo", "widget", "--pr", "42"})
                    return true;
            return false;
        },
        60s))
        << ScreenOf(agent_);

    ASSERT_TRUE(WaitForQuietScreen(agent_));
    SendInput(agent_, "FAKE-ANSWER: nothing to add");
    const auto asked = WaitForModelRequest("/messages", "FAKE-ANSWER: nothing to add");
    ASSERT_TRUE(asked) << ScreenOf(agent_);
    EXPECT_NE(asked->Body.Find("system")->ToJson().find("You are helping a reviewer understand PR #42 in acme/widget."),
              std::string::npos);
    // The program read the review tools; it offers a tool server's tools to its model only through
    // its tool search.
    EXPECT_TRUE(Support::WaitUntil(
        [&] {
            const auto methods = ToolServerMethods("review");
            return std::find(methods.begin(), methods.end(), "tools/list") != methods.end();
        },
        30s));

    StopAndExpectNothingLeft(agent_, pid);
    // The review's tool-server file went with the agent.
    for (const auto& entry : fs::directory_iterator(Sub("tmp")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("velmorant-review-")) << entry.path();
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::RealAgents
