// The heartbeat tick on the real hub connection against the fake server: what each ping answer
// leads to on the wire. The ping deadline runs in real time, short.
#include "daemon/hub/ServerConnectionTestSupport.hpp"

#include "platform/async/SystemClock.hpp"
#include "velmorant-daemon/Services/Hub/DaemonHeartbeatLoop.hpp"

namespace Velmorant::Tests::ServerConnectionTests {
namespace {

using Cli::Daemon::Services::DaemonHeartbeatLoop;
using FakeServer::HubAnswer;

struct PingCase {
    const char* Name;
    HubAnswer Ping;
    int Registrations;    // DaemonConnect calls after the first
    bool NewConnection;   // the registration came over a new connection
    const char* Warning;  // empty: none
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.Name; }

class HeartbeatOverHub : public ServerConnectionFixture, public ::testing::WithParamInterface<PingCase> {};

TEST_P(HeartbeatOverHub, PingAnswerDecidesTheRepair) {
    const auto& c = GetParam();
    ConnectNow();
    DaemonHeartbeatLoop heartbeat(*Connection(), loggerFactory.CreateLogger("heartbeat"), 300ms,
                                  Platform::Async::SystemClock::Instance());
    server.QueueAnswer("DaemonPing", c.Ping);
    Run(heartbeat.TickAsync(stopping.Token()));

    EXPECT_EQ(server.CallsNamed("DaemonPing").size(), 1u);
    if (c.Registrations == 0) {
        EXPECT_FALSE(server.WaitForCall("DaemonConnect", 2, 500ms).has_value());
        EXPECT_EQ(server.Connections().size(), 1u);
        return;
    }
    const auto again = server.WaitForCall("DaemonConnect", 2, 20s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ConnectionSerial != server.CallsNamed("DaemonConnect").at(0).ConnectionSerial, c.NewConnection);
    EXPECT_TRUE(logs->WaitForMessage(c.Warning));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeartbeatOverHub,
    ::testing::Values(PingCase{"recognised", HubAnswer::Result("true"), 0, false, ""},
                      PingCase{"not_recognised", HubAnswer::Result("false"), 1, false,
                               "Heartbeat: server does not recognise this connection — re-registering daemon"},
                      PingCase{"late", HubAnswer::Result("true", 3000ms), 1, true,
                               "Heartbeat: ping exceeded deadline — forcing reconnect"},
                      PingCase{"failing", HubAnswer::Error("ping failed on the server"), 1, true,
                               "Heartbeat: ping threw — forcing reconnect"}),
    [](const ::testing::TestParamInfo<PingCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace Velmorant::Tests::ServerConnectionTests
