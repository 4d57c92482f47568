// The built daemon's services around a hosted agent, against the fake server: attachments of a
// launch and of typed input, repository lookups, a permission request from the agent's curl hook
// through the bridge to the server and back, and a reconnect that replays the buffered output.
#include "daemon/e2e/AgentEndToEndFixture.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

using FakeServer::HubAnswer;
using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;

class AgentServicesEndToEnd : public AgentEndToEndFixture {
protected:
    static RestAnswer Named(const std::string& fileName, std::string body) {
        auto answer = RestAnswer::Of(200, std::move(body), "text/plain");
        answer.Headers.Add("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
        return answer;
    }

    void StopAgent(const std::string& agentId) {
        ASSERT_EQ(server.Send("StopAgent", {LaunchSpec::Quote(agentId)}), 1u);
        ASSERT_TRUE(Support::WaitUntil([&] { return calls.UnregistrationsOf(agentId) == 1; }, 30s));
    }
};

TEST_F(AgentServicesEndToEnd, AttachmentsOfALaunchAndOfInputLandInTheWorktreeAndAreNamed) {
    StartDaemon();
    server.QueueRestAnswer(RestEndpoint::Attachment, Named("notes.txt", "launch notes\n"));
    LaunchRunning({.AgentId = "attach-1", .AttachmentIds = {"att-launch-1"}});

    const auto registered = calls.ArgumentsOf("AgentRegistered", "attach-1");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Find("prompt")->AsString(), "fake-scenario=echo\n\n[Attached files: .attached/notes.txt]");
    const auto worktree = WorktreeOf("attach-1");
    ASSERT_FALSE(worktree.empty());
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".attached/notes.txt"), "launch notes\n");
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".attached/.gitignore"), "*\n");
    EXPECT_EQ(Worktrees::Git(worktree, {"status", "--porcelain", "--", ".attached"}), "") << "git sees the attachments";

    server.QueueRestAnswer(RestEndpoint::Attachment, Named("notes.txt", "second notes\n"));
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"attach-1","text":"look","attachment_ids":["att-input-1"]})"}),
              1u);
    EXPECT_TRUE(calls.WaitForOutput("attach-1", "ECHO:[Attached files: .attached/notes-2.txt]"))
        << calls.OutputOf("attach-1");
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".attached/notes-2.txt"), "second notes\n");
    std::vector<std::string> paths;
    for (const auto& request : server.RestRequestsTo(RestEndpoint::Attachment)) paths.push_back(request.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/attachments/att-launch-1", "/api/attachments/att-input-1"}));

    StopAgent("attach-1");
    EXPECT_FALSE(fs::exists(worktree));
}

TEST_F(AgentServicesEndToEnd, FindsTheRepositoryFromACandidateAndFromTheKnownOnes) {
    Worktrees::Git(repo_, {"remote", "set-url", "origin", "git@github.com:Owner/Project.git"});
    fs::create_directories(fs::path(repo_) / "docs/deep");
    StartDaemon();
    const auto find = [&](const std::string& request) {
        const auto answer = server.Invoke("FindRepoForRemote", {request}, 30s);
        EXPECT_FALSE(answer.Error) << *answer.Error;
        return answer.ResultJson.value_or("(none)");
    };
    const auto repo = "[" + LaunchSpec::Quote(repo_) + "]";

    EXPECT_EQ(find(R"({"owner":"owner","repo":"project","candidate_paths":[)" +
                   LaunchSpec::Quote(repo_ + "/docs/deep") + "]}"),
              repo);
    EXPECT_EQ(find(R"({"owner":"owner","repo":"project","candidate_paths":[]})"), "[]") << "nothing known yet";

    // A launch records its repository among the known ones.
    LaunchRunning({.AgentId = "known-1"});
    ASSERT_TRUE(server.WaitForCall("DaemonUpdateRepoPaths", 1, 30s));
    EXPECT_EQ(find(R"({"owner":"OWNER","repo":"Project","candidate_paths":[]})"), repo);
    EXPECT_EQ(find(R"({"owner":"owner","repo":"elsewhere","candidate_paths":[]})"), "[]");
    StopAgent("known-1");
}

TEST_F(AgentServicesEndToEnd, APermissionRequestGoesFromTheHookToTheServerAndBack) {
    server.SetAnswer("RequestPermission",
                     HubAnswer::Result(R"({"behavior":"allow","apply_permissions":null,"updated_input":null})"));
    StartDaemon();
    Launch({.AgentId = "perm-1", .Scenario = "perm"});

    const auto asked = server.WaitForCall("RequestPermission", 1, 30s);
    ASSERT_TRUE(asked);
    // The hook's session and tool, as the fake agent's hook posted them.
    ASSERT_GE(asked->Arguments.size(), 3u);
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[0]).AsString(), "fakesession");
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[1]).AsString(), "Bash");
    EXPECT_EQ(JsonNode::Parse(asked->Arguments[2]).ToJson(), R"({"command":"ls"})");
    ASSERT_TRUE(calls.WaitForOutput("perm-1", "PERMISSION:", 30s));
    EXPECT_TRUE(calls.WaitForOutput("perm-1", "allow", 30s)) << calls.OutputOf("perm-1");
    StopAgent("perm-1");
}

TEST_F(AgentServicesEndToEnd, AfterAReconnectALiveAgentIsAnnouncedAgainWithItsOutputInOrder) {
    StartDaemon();
    LaunchRunning({.AgentId = "live-1"});
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"live-1","text":"before","attachment_ids":[]})"}), 1u);
    ASSERT_TRUE(calls.WaitForOutput("live-1", "ECHO:before"));
    const auto first = server.Connections().back().Serial;
    const auto before = calls.OutputOn("live-1", first);

    ASSERT_GE(server.DropConnections(), 1u);
    const auto again = server.WaitForCall("DaemonConnect", 2, 30s);
    ASSERT_TRUE(again);
    const auto registration = JsonNode::Parse(again->Arguments.at(0));
    const auto& live = registration.Find("live_agent_ids")->AsArray();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].AsString(), "live-1");
    const auto second = again->ConnectionSerial;
    EXPECT_TRUE(Support::WaitUntil([&] { return calls.ArgumentsOf("AgentRegistered", "live-1").size() == 2; }, 30s));
    EXPECT_TRUE(Support::WaitUntil([&] { return calls.OutputOn("live-1", second).size() >= before.size(); }, 30s));
    EXPECT_EQ(calls.OutputOn("live-1", second).substr(0, before.size()), before)
        << "the replay is the buffer, in order";

    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"live-1","text":"after","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(Support::WaitUntil(
        [&] { return calls.OutputOn("live-1", second).find("ECHO:after") != std::string::npos; }, 30s));
    StopAgent("live-1");
}

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
