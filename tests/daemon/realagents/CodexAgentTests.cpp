// The real `codex` hosted by the daemon: it reads the config.toml the daemon wrote, re-rendered
// (the user's projects in an inline table) and appended (the common case), so it neither asks to
// trust the worktree nor misses the user's model provider; it asks once, on its screen, to trust
// the product's new hooks, which the test answers as a person would; its command's approval
// reaches the server through the PermissionRequest hook; a stop leaves nothing behind.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon/realagents/RealAgentFixture.hpp"

namespace Velmorant::Tests::RealAgents {
namespace {

using FakeServer::HubAnswer;

class RealCodex : public RealAgentFixture {
protected:
    void InstallHooks() {
        std::string hooks = R"({"hooks":{)";
        for (const char* event : {"SessionStart", "Stop", "PermissionRequest"}) {
            const std::string command = (Bin() / "velmorant").string() + " codex-hook " + event;
            hooks += std::string(hooks.back() == '{' ? "" : ",") + "\"" + event +
                     R"(":[{"hooks":[{"type":"command","command":)" + JsonNode(command).ToJson() + "}]}]";
        }
        Worktrees::WriteText(Home() / ".codex/hooks.json", hooks + "}}");
    }

    // The user's model provider: the fake Responses API.
    std::string ProviderToml() const {
        return "model_provider = \"fake\"\n\n[model_providers.fake]\nname = \"Fake model API\"\nbase_url = \"" +
               ApiUrl() + "/v1\"\nenv_key = \"FAKE_MODEL_API_KEY\"\nwire_api = \"responses\"\n";
    }

    // Launches codex with a command that needs the user's approval and follows it to its end.
    // Returns the program's pid.
    pid_t LaunchAndApprove(const std::string& agentId, const std::string& file, bool hooksAreNew) {
        const auto count = server.CallsNamed("RequestPermission").size() + 1;
        Launch({.AgentId = agentId,
                .Vendor = "codex",
                .Effort = "max",
                .Model = "gpt-fake",
                .Prompt = "Make a file outside the sandbox.\nFAKE-ESCALATE: touch " + file});
        const auto worktree = WorktreeOf(agentId);
        EXPECT_FALSE(worktree.empty());
        const auto pid = ProgramPid("codex");
        if (hooksAreNew) {
            EXPECT_TRUE(WaitForScreen(agentId, "Hooksneedreview")) << ScreenOf(agentId);
            // "2. Trust all and continue", chosen as a person at the server's terminal would.
            EXPECT_TRUE(WaitForQuietScreen(agentId, 2s));
            SendInput(agentId, "2");
            EXPECT_TRUE(Support::WaitUntil(
                [&] {
                    return Worktrees::ReadText(Home() / ".codex/config.toml").find("trusted_hash") != std::string::npos;
                },
                30s))
                << "the hooks were not trusted:\n"
                << ScreenOf(agentId);
        }

        // The model provider of config.toml was read and the worktree was trusted: the prompt
        // reached the model, with the launch's model and effort.
        const auto asked = WaitForModelRequest("/responses", "FAKE-ESCALATE: touch " + file);
        EXPECT_TRUE(asked) << ScreenOf(agentId);
        if (asked) {
            EXPECT_EQ(asked->Body.Find("model")->AsString(), "gpt-fake");
            EXPECT_EQ(asked->Body.Find("reasoning")->Find("effort")->AsString(), "xhigh");
        }
        EXPECT_EQ(ScreenOf(agentId).find("Trustthisfolder?"), std::string::npos);

        const auto call = server.WaitForCall("RequestPermission", count, 60s);
        EXPECT_TRUE(call) << ScreenOf(agentId);
        if (call) {
            EXPECT_EQ(JsonNode::Parse(call->Arguments.at(1)).AsString(), "Bash");
            EXPECT_EQ(JsonNode::Parse(call->Arguments.at(2)).Find("command")->AsString(), "touch " + file);
            std::string session = HookInputs().back().Find("session_id")->AsString();
            std::erase(session, '-');
            EXPECT_EQ(JsonNode::Parse(call->Arguments.at(0)).AsString(), session);
        }
        EXPECT_TRUE(Support::WaitUntil([&] { return fs::exists(fs::path(worktree) / file); }, 60s))
            << ScreenOf(agentId);
        return pid;
    }
};

TEST_F(RealCodex, ReadsBothFormsOfItsConfigAsksOnceForTheHooksAndTheServerApprovesItsCommand) {
    InstallHooks();
    const auto config = Home() / ".codex/config.toml";
    Worktrees::WriteText(
        config, "# written by hand\nprojects = { \"/elsewhere\" = { trust_level = \"trusted\" } }\n" + ProviderToml());
    server.SetAnswer("RequestPermission", HubAnswer::Result(R"({"behavior":"allow"})"));
    StartDaemonWithRealAgents();

    // An inline projects table cannot take another table: the daemon renders the document anew.
    const auto first = LaunchAndApprove("codex-1", "first.txt", true);
    const auto rendered = Worktrees::ReadText(config);
    EXPECT_EQ(rendered.find("# written by hand"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("'" + WorktreeOf("codex-1") + "' = { trust_level = 'trusted' }"), std::string::npos)
        << rendered;
    ExpectWholeScreen("codex-1", {">_OpenAICodex", std::string("(v") + CodexVersion + ")"});
    StopAndExpectNothingLeft("codex-1", first);

    // The user drops the inline table: the daemon appends the new worktree's table to the text,
    // codex's own entries included. The hooks did not change, so codex does not ask again.
    std::string text;
    std::istringstream lines(rendered);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("projects = {")) text += line + "\n";
    Worktrees::WriteText(config, text);
    const auto second = LaunchAndApprove("codex-2", "second.txt", false);
    const auto appended = Worktrees::ReadText(config);
    EXPECT_NE(appended.find("[projects.\"" + WorktreeOf("codex-2") + "\"]\ntrust_level = \"trusted\"\n"),
              std::string::npos)
        << appended;
    EXPECT_EQ(ScreenOf("codex-2").find("Hooksneedreview"), std::string::npos);
    StopAndExpectNothingLeft("codex-2", second);

    EXPECT_TRUE(server.ProtocolErrors().empty());
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::RealAgents
