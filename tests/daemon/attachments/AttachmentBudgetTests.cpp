// The attachments' budget seen from the server's serial command queue: a launch or an input whose
// attachments trickle holds another agent's input for the budget only, and then goes on without
// them. The orchestrator runs real agents on real terminals against the fake server.
#include "daemon/agents/OrchestratorTestSupport.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpClient.hpp"

namespace Velmorant::Tests::Attachments {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;
using Strings = std::vector<std::string>;

class AttachmentBudget : public Orchestrator::OrchestratorFixture {
protected:
    static constexpr auto Budget = 1s;
    // The rest of the command (a worktree, a spawn, the server's answers) on a loaded machine.
    static constexpr auto Slack = 15s;

    void SetUp() override {
        OrchestratorFixture::SetUp();
        options.AttachmentBudget = Budget;
        options.AttachmentClients =
            [](std::string,
               Platform::Async::CancelToken) -> asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> {
            co_return std::make_unique<Platform::Http::HttpClient>(Platform::Async::SharedExecutor(),
                                                                   Platform::Async::SystemClock::Instance());
        };
        // A minute and a half each at this pace: inside the client's own limit, far past every wait here.
        for (const char* id : {"slow-0001", "slow-0002"}) {
            auto answer = RestAnswer::Of(200, std::string(90, 'x'), "application/octet-stream");
            answer.Headers.Add("Content-Disposition", std::string("attachment; filename=") + id + ".bin");
            answer.TrickleEvery = 1s;
            server.SetRestAnswerFor(RestEndpoint::Attachment, id, answer);
        }
    }

    Strings AttachedFilesOf(const std::string& agentId) {
        Strings names;
        const auto folder = fs::path(Orchestrator().TryGetAgent(agentId)->Worktree.Path) / ".attached";
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(AttachmentBudget, AnotherAgentsInputIsServedWithinTheBudgetOfALaunchAndOfAnInput) {
    LaunchRunning({.AgentId = "waiting"});

    SendLaunch({.AgentId = "trickled", .AttachmentIds = {"slow-0001", "slow-0002"}});
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::Attachment, 1));
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"waiting","text":"behind a launch","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("waiting", "ECHO:behind a launch\r\n", Budget + Slack));
    // The launch went on without its attachments.
    ASSERT_TRUE(Tests::Support::WaitUntil([&] { return !StatusesOf("trickled").empty(); }, 20s));
    const auto registered = ArgumentsOf("AgentRegistered", "trickled");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Find("prompt")->AsString(), "fake-scenario=echo");

    ASSERT_EQ(
        server.Send("SendInput",
                    {R"({"agent_id":"trickled","text":"typed anyway","attachment_ids":["slow-0001","slow-0002"]})"}),
        1u);
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::Attachment, 2));
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"waiting","text":"behind an input","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("waiting", "ECHO:behind an input\r\n", Budget + Slack));
    EXPECT_TRUE(WaitForOutput("trickled", "ECHO:typed anyway\r\n"));

    // Each one not done is logged on its own; the one cut short leaves no file, the next is not asked for.
    Strings errors;
    for (const auto& entry : logs->Named("LogAttachmentError")) errors.push_back(entry.Message);
    EXPECT_EQ(errors, (Strings{"Error downloading attachment slow-0001", "Error downloading attachment slow-0002",
                               "Error downloading attachment slow-0001", "Error downloading attachment slow-0002"}));
    EXPECT_EQ(AttachedFilesOf("trickled"), Strings{".gitignore"});
    EXPECT_EQ(server.RestRequestsTo(RestEndpoint::Attachment).size(), 2u);
}

}  // namespace
}  // namespace Velmorant::Tests::Attachments
