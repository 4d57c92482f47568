// The hub client against the fake Tessarine server: the scenarios the official client also runs
// (connect, invoke, server calls with and without result, server pings, server closes) and the
// fake's fault scripts (refused connections, drops, silent handshakes, a name rejection).
#include "FakeServerHubFixture.hpp"

#include "platform/async/OperationCancelledException.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Platform::SignalR {
namespace {

using Json::RawJson;
using Testing::FakeTessarineServerOptions;
using Testing::HubAnswer;
using Velmorant::Tests::Support::LineRecorder;

class HubAgainstFakeServer : public Testing::FakeServerHubFixture {
protected:
    void SetUp() override {
        FakeTessarineServerOptions options;
        options.KeepAliveInterval = std::chrono::milliseconds(200);
        StartServer(options);
    }

    std::shared_ptr<HubConnection> Make(bool reconnect = true) {
        auto connection = Create(Options(reconnect));
        connection->OnClosed([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
            events_.Add(error ? "closed with error" : "closed");
            co_return;
        });
        return connection;
    }
};

TEST_F(HubAgainstFakeServer, ConnectsInvokesAndAnswersTheServersCalls) {
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    server_->QueueAnswer("DaemonConnect", HubAnswer::Error("DAEMON_NAME_IN_USE: 'box' is held by another daemon"));
    auto connection = Make();
    LineRecorder commands;
    HandleTheServersCalls(*connection, commands);
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));

    auto connections = server_->Connections();
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(connections[0].BearerToken.value_or(""), "test-token");
    EXPECT_EQ(connections[0].NegotiateBearerToken.value_or(""), "test-token");
    EXPECT_FALSE(connections[0].TokenInQuery);

    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
    EXPECT_EQ(Testing::FailureText<HubException>(Testing::StartOn(
                  pool_, connection->InvokeAsync("DaemonConnect", {RawJson::Parse(R"({"name":"box"})")}, {}))),
              "DAEMON_NAME_IN_USE: 'box' is held by another daemon");

    EXPECT_EQ(server_->Send("StopAgent", {R"("agent-1")"}), 1U);
    ASSERT_TRUE(commands.WaitForCount(1));
    EXPECT_EQ(commands.Lines()[0], R"("agent-1")");
    auto found = server_->Invoke("FindRepoForRemote", {R"({"remote_url":"github.com/a/b"})"});
    EXPECT_EQ(found.ResultJson.value_or(""), R"(["/work/repo"])");
    EXPECT_FALSE(found.Error);
    auto unknown = server_->Invoke("PrepareEval", {"{}"});
    EXPECT_TRUE(unknown.Error.has_value());
    EXPECT_TRUE(server_->ProtocolErrors().empty()) << server_->ProtocolErrors().front();
}

TEST_F(HubAgainstFakeServer, KeepsSendOrderAndRunsCommandsOneAtATime) {
    server_->SetAnswer("AgentRegistered", HubAnswer::Result("null", std::chrono::milliseconds(20)));
    auto connection = Make();
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    LineRecorder done;
    connection->On("LaunchAgent", [&](HubArguments arguments) -> boost::asio::awaitable<void> {
        if (++running > 1) {
            ++overlaps;
        }
        auto registered = connection->InvokeAsync("AgentRegistered", arguments, {});
        co_await std::move(registered);
        --running;
        done.Add("launch");
    });
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    for (int i = 0; i < 3; ++i) {
        server_->Send("LaunchAgent", {std::to_string(i)});
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSendOrderKept(*connection, 3000));
    ASSERT_TRUE(done.WaitForCount(3));
    EXPECT_EQ(overlaps.load(), 0);
    auto registrations = server_->CallsNamed("AgentRegistered");
    ASSERT_EQ(registrations.size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(registrations[i].Arguments.at(0), std::to_string(i));
    }
}

TEST_F(HubAgainstFakeServer, ReconnectsThroughRefusalsAndMatchesCompletionsAfterwards) {
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    server_->QueueAnswer("AgentStatusChanged", HubAnswer::None());
    auto connection = Make();
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    const HubArguments status{RawJson::Parse(R"({"agent_id":"a1","status":"Running","session_id":null})")};
    auto unanswered = Testing::StartOn(pool_, connection->InvokeAsync("AgentStatusChanged", status, {}));
    ASSERT_TRUE(server_->WaitForCall("AgentStatusChanged").has_value());
    server_->RefuseConnections(2);
    EXPECT_EQ(server_->DropConnections(), 1U);
    EXPECT_THROW(unanswered.get(), HubTransportException);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "reconnected");
    EXPECT_EQ(retries_.Lines(), (std::vector<std::string>{"0", "1", "2"}));
    // Asked before every negotiation: the first connection and each of the three attempts.
    EXPECT_EQ(tokensAsked_.load(), 4);
    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
}

TEST_F(HubAgainstFakeServer, AServerCloseReconnectsOnlyWhenAllowed) {
    auto connection = Make();
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    EXPECT_EQ(server_->CloseConnections(std::string("restarting"), true), 1U);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "reconnected");
    EXPECT_EQ(server_->CloseConnections(std::nullopt, false), 1U);
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[1], "closed");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
}

TEST_F(HubAgainstFakeServer, StopDuringASilentHandshakeCancelsTheStart) {
    server_->IgnoreHandshakes(1);
    auto connection = Make();
    auto start = Testing::StartOn(pool_, connection->StartAsync({}));
    // The fake offers no wait for a connection that has not finished its handshake.
    (void)Velmorant::Tests::Support::WaitUntil([&] { return !server_->Connections().empty(); },
                                               std::chrono::seconds(10));
    Run(connection->StopAsync());
    EXPECT_THROW(start.get(), Async::OperationCancelledException);
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_TRUE(server_->WaitForNoOpenConnection());
}

}  // namespace
}  // namespace Platform::SignalR
