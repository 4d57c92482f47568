// The hub client over each transport against the fake Tessarine server: the daemon's calls both
// ways, the bearer token, reconnects, the fallback from a refused upgrade or event stream, a poll
// the fake holds to its limit and a connection it ends with a 204.
#include "FakeServerHubFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Platform::SignalR {
namespace {

using Json::RawJson;
using Testing::FakeTessarineServerOptions;
using Testing::HubAnswer;
using Velmorant::Tests::Support::LineRecorder;
namespace Fake = Velmorant::Tests::FakeServer;

Fake::HubTransport FakeNamed(HubTransportType type) { return *Fake::HubTransportNamed(HubTransportName(type)); }

class HubTransportsAgainstFakeServer : public Testing::FakeServerHubFixture {
protected:
    void StartServer(FakeTessarineServerOptions options = {}) {
        options.KeepAliveInterval = std::chrono::milliseconds(200);
        FakeServerHubFixture::StartServer(std::move(options));
    }

    std::shared_ptr<HubConnection> Make() {
        auto connection = Create(Options());
        connection->OnReconnecting([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
            events_.Add("reconnecting: " + Testing::Capture(error).Message);
            co_return;
        });
        return connection;
    }
};

class HubOverEachTransportAgainstFakeServer : public HubTransportsAgainstFakeServer,
                                              public ::testing::WithParamInterface<HubTransportType> {
protected:
    void SetUp() override {
        StartServer();
        server_->SetTransports({FakeNamed(GetParam())});
    }
};

TEST_P(HubOverEachTransportAgainstFakeServer, CarriesTheDaemonsCallsBothWaysAndCloses) {
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    auto connection = Make();
    LineRecorder commands;
    HandleTheServersCalls(*connection, commands);
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    EXPECT_EQ(connection->Transport(), GetParam());
    auto records = server_->Connections();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].Transport, FakeNamed(GetParam()));
    EXPECT_EQ(records[0].BearerToken.value_or(""), "test-token");
    EXPECT_FALSE(records[0].TokenInQuery);

    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
    EXPECT_EQ(server_->Send("StopAgent", {R"("agent-1")"}), 1U);
    ASSERT_TRUE(commands.WaitForCount(1));
    EXPECT_EQ(commands.Lines()[0], R"("agent-1")");
    auto found = server_->Invoke("FindRepoForRemote", {R"({"remote_url":"github.com/a/b"})"});
    EXPECT_EQ(found.ResultJson.value_or(""), R"(["/work/repo"])");

    ASSERT_NO_FATAL_FAILURE(ExpectSendOrderKept(*connection, 1000));
    // The fake's pings every 200 ms keep the connection; a second of them changes nothing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    EXPECT_TRUE(server_->ProtocolErrors().empty()) << server_->ProtocolErrors().front();

    Run(connection->StopAsync());
    EXPECT_TRUE(server_->WaitForNoOpenConnection());
}

TEST_P(HubOverEachTransportAgainstFakeServer, ReconnectsAfterTheServerDropsTheConnection) {
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    auto connection = Make();
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    EXPECT_EQ(server_->DropConnections(), 1U);
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[1], "reconnected");
    EXPECT_EQ(connection->Transport(), GetParam());
    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
}

INSTANTIATE_TEST_SUITE_P(Transports, HubOverEachTransportAgainstFakeServer,
                         ::testing::Values(HubTransportType::WebSockets, HubTransportType::ServerSentEvents,
                                           HubTransportType::LongPolling),
                         [](const auto& info) { return std::string(HubTransportName(info.param)); });

TEST_F(HubTransportsAgainstFakeServer, FallsBackToTheNextTransportWhenOneIsRefused) {
    struct Case {
        const char* name;
        std::size_t refusedUpgrades;
        std::size_t refusedStreams;
        HubTransportType expected;
    };
    const Case cases[] = {
        {"upgrade refused", 1, 0, HubTransportType::ServerSentEvents},
        {"upgrade and stream refused", 1, 1, HubTransportType::LongPolling},
    };
    StartServer();
    for (const auto& c : cases) {
        server_->RefuseUpgrades(c.refusedUpgrades);
        server_->RefuseEventStreams(c.refusedStreams);
        auto connection = Make();
        Run(connection->StartAsync({}));
        EXPECT_EQ(connection->Transport(), c.expected) << c.name;
        EXPECT_TRUE(server_->ProtocolErrors().empty()) << c.name;
        Run(connection->StopAsync());
    }
}

TEST_F(HubTransportsAgainstFakeServer, AHeldPollIsAnsweredEmptyAtItsLimitAndA204EndsTheConnection) {
    FakeTessarineServerOptions options;
    options.LongPollTimeout = std::chrono::milliseconds(100);
    StartServer(options);
    server_->SetTransports({Fake::HubTransport::LongPolling});
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    auto connection = Make();
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");

    EXPECT_EQ(server_->EndLongPolls(), 1U);
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[0], "reconnecting: The server ended the long-polling connection (status 204).");
    EXPECT_EQ(events_.Lines()[1], "reconnected");
    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
}

}  // namespace
}  // namespace Platform::SignalR
