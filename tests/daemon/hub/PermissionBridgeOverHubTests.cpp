// A hook's permission request through the bridge and the real hub connection to the fake server,
// posted with the real curl: what reaches the server, and what the hook gets back.
#include "daemon/hub/ServerConnectionTestSupport.hpp"

#include "daemon/bridge/HookCurl.hpp"
#include "platform/async/SystemClock.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"

namespace Velmorant::Tests::ServerConnectionTests {
namespace {

using Cli::Daemon::Services::LocalPermissionBridge;
using FakeServer::HubAnswer;

class PermissionBridgeOverHub : public ServerConnectionFixture {
protected:
    ~PermissionBridgeOverHub() override {
        if (bridge) Run(bridge->DisposeAsync());
    }

    std::string StartBridge() {
        bridge = std::make_shared<LocalPermissionBridge>(Connection(),
                                                         loggerFactory.CreateLogger(LocalPermissionBridge::LogCategory),
                                                         Platform::Async::SystemClock::Instance());
        Run(bridge->StartAsync({}));
        return *bridge->BaseUrl();
    }

    std::shared_ptr<LocalPermissionBridge> bridge;
    Bridge::HookCurl curl;
};

TEST_F(PermissionBridgeOverHub, TheServersDecisionReachesTheHook) {
    ConnectNow();
    server.SetAnswer(
        "RequestPermission",
        HubAnswer::Result(
            R"({"behavior":"allow","apply_permissions":[{"type":"addRules"}],"updated_input":{"command":"ls"}})"));
    const auto base = StartBridge();

    const auto reply = curl.Post(base + "/claude/permission-request",
                                 R"({"session_id":"a-b","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
              R"("applyPermissions":[{"type":"addRules"}],"updatedPermissions":[{"type":"addRules"}],)"
              R"("updatedInput":{"command":"ls"}}}})");
    const auto call = server.WaitForCall("RequestPermission");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->Arguments, (std::vector<std::string>{R"("ab")", R"("Bash")", R"({"command":"rm -rf /"})", "null"}));
    EXPECT_TRUE(server.ProtocolErrors().empty());
}

TEST_F(PermissionBridgeOverHub, AServerErrorOrNoConnectionIsAnsweredWithDeny) {
    constexpr auto deny =
        R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
    ConnectNow();
    server.SetAnswer("RequestPermission", HubAnswer::Error("no such session"));
    const auto base = StartBridge();
    EXPECT_EQ(curl.Post(base + "/codex/permission-request", R"({"session_id":"s"})").Body, deny);

    Run(server.StopAsync());
    EXPECT_EQ(curl.Post(base + "/claude/permission-request", R"({"session_id":"s"})").Body, deny);
    EXPECT_TRUE(logs->WaitForEvent("LogRequestPermissionFailed", 2));
}

TEST_F(PermissionBridgeOverHub, ALateDecisionIsStillDelivered) {
    ConnectNow();
    server.SetAnswer("RequestPermission", HubAnswer::Result(R"({"behavior":"allow"})", 2500ms));
    const auto base = StartBridge();
    EXPECT_EQ(curl.Post(base + "/codex/permission-request", R"({"session_id":"s"})").Body,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
}

}  // namespace
}  // namespace Velmorant::Tests::ServerConnectionTests
