// The built daemon against a server that accepts the connection and then says nothing, at each
// stage of connecting and once registered: the daemon's own time-outs notice, it connects again,
// and a SIGTERM during the silence still ends it at once with exit code 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "platform/signalr/HubConnection.hpp"
#include "support/Await.hpp"
#include "support/DaemonPid.hpp"
#include "support/Stopwatch.hpp"
#include "support/TempFolder.hpp"

namespace Velmorant::Tests::Faults {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FakeServer::FakeTessarineServer;
using FakeServer::HubAnswer;
using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;

// The shortest the silent server could hold a stop that waits on it: the hub's wait for a closing
// handshake (the negotiation, the handshake and the registration wait longer still).
const auto ShortestServerWait = Platform::SignalR::HubConnectionOptions{}.StopTimeout;

// A server with no time-out of its own that would end a silent connection before the daemon's
// does, and that never speaks first unless it keeps the connection alive with its pings.
FakeServer::FakeTessarineServerOptions SilentOptions(bool pings) {
    FakeServer::FakeTessarineServerOptions options;
    options.KeepAliveInterval = pings ? 2s : 1h;
    options.ClientTimeout = 1h;
    options.HandshakeTimeout = 1h;
    return options;
}

using Wait = std::function<bool(FakeTessarineServer&, std::chrono::milliseconds limit)>;

struct Stage {
    std::string Name;
    // Scripts the silence for the next two attempts.
    std::function<void(FakeTessarineServer&)> Silence;
    // Until the daemon has reached the first silent attempt.
    Wait Reached;
    // Until it has given that up and made a new attempt.
    Wait Again;
    // The daemon's own time-out for the stage (the hub client's, the registration's, or the
    // heartbeat's tick and ping deadline), and then the first retry delay of 1 s.
    std::chrono::milliseconds Notices;
    // The server's keep-alive goes on through the silence, so that the hub client's time-out for a
    // quiet server cannot be what notices.
    bool ServerPings = false;
};

Wait Negotiations(std::size_t n) {
    return [n](FakeTessarineServer& server, std::chrono::milliseconds limit) {
        return server.WaitForRestRequest(RestEndpoint::Negotiate, n, limit);
    };
}
Wait Registrations(std::size_t n) {
    return [n](FakeTessarineServer& server, std::chrono::milliseconds limit) {
        return server.WaitForCall("DaemonConnect", n, limit).has_value();
    };
}

const Stage Stages[] = {
    {"Negotiate",
     [](FakeTessarineServer& server) {
         for (int i = 0; i < 2; ++i) server.QueueNegotiateAnswer(RestAnswer::Of(200, "{}", "application/json", 1h));
     },
     Negotiations(1), Negotiations(2), 15s + 1s},
    {"Upgrade", [](FakeTessarineServer& server) { server.IgnoreUpgrades(2); },
     [](FakeTessarineServer& server, std::chrono::milliseconds limit) {
         return server.WaitForRestRequest(RestEndpoint::Other, 1, limit);
     },
     Negotiations(2), 15s + 1s},
    {"Handshake", [](FakeTessarineServer& server) { server.IgnoreHandshakes(2); },
     [](FakeTessarineServer& server, std::chrono::milliseconds limit) {
         return Support::WaitUntil([&] { return !server.Connections().empty(); }, limit);
     },
     Negotiations(2), 15s + 1s},
    // Connected and kept alive, but DaemonConnect never completes: the next attempt negotiates a
    // fresh connection.
    {"Registration",
     [](FakeTessarineServer& server) {
         for (int i = 0; i < 2; ++i) server.QueueAnswer("DaemonConnect", HubAnswer::None());
     },
     Registrations(1),
     [](FakeTessarineServer& server, std::chrono::milliseconds limit) {
         const auto second = server.WaitForCall("DaemonConnect", 2, limit);
         return second && server.RestRequestsTo(RestEndpoint::Negotiate).size() == 2 &&
                second->ConnectionSerial != server.CallsNamed("DaemonConnect").at(0).ConnectionSerial;
     },
     15s + 1s, true},
    // Registered, then nothing more: the first 7 s tick's ping waits 5 s, then the daemon
    // connects and registers again.
    {"Completion", [](FakeTessarineServer& server) { server.SetAnswer("DaemonPing", HubAnswer::None()); },
     [](FakeTessarineServer& server, std::chrono::milliseconds limit) {
         return server.WaitForCall("DaemonPing", 1, limit).has_value();
     },
     Registrations(2), 5s + 1s},
};

class SilentServer : public ::testing::TestWithParam<Stage> {
protected:
    void TearDown() override {
        if (run_.valid()) {
            if (Runs()) Support::SignalDaemon(pid_, SIGKILL);
            run_.wait_for(60s);
        }
        Velmorant::Tests::Support::Await(server_.StopAsync(), pool_);
    }

    void Start() {
        fs::create_directories(folder_.Sub("home/cfg"));
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = {"--server-url", server_.BaseUrl(), "--name",
                          "silence",      "--log-file",      folder_.Sub("daemon.log")};
        info.RemoveEnvironment = {"VELMORANT_URL", "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                                  "HTTP_PROXY",    "HTTPS_PROXY",       "http_proxy",
                                  "https_proxy"};
        info.SetEnvironment = {{"HOME", folder_.Sub("home")}, {"VELMORANT_CONFIG_DIR", folder_.Sub("home/cfg")}};
        run_ = Velmorant::Tests::Support::Start(Platform::Process::RunAsync(std::move(info), std::nullopt, 300s,
                                                                            Platform::Async::SystemClock::Instance()),
                                                pool_)
                   .share();
        pidFile_ = fs::path(folder_.Sub("home")) / ".config/velmorant/daemons/silence.pid";
        ASSERT_TRUE(Support::WaitUntil([&] { return fs::exists(pidFile_) && fs::file_size(pidFile_) > 0; }, 30s));
        pid_ = Support::ReadPidFile(pidFile_);
    }

    bool Runs() const { return run_.valid() && run_.wait_for(0s) != std::future_status::ready; }

    Support::TempFolder folder_;
    asio::thread_pool pool_{3};
    FakeTessarineServer server_{pool_.get_executor(), SilentOptions(GetParam().ServerPings)};
    std::shared_future<Platform::Process::ProcessResult> run_;
    pid_t pid_ = -1;
    fs::path pidFile_;
};

TEST_P(SilentServer, TheDaemonNoticesConnectsAgainAndStillStopsAtOnce) {
    const auto& stage = GetParam();
    server_.Start();
    stage.Silence(server_);
    Start();
    ASSERT_TRUE(stage.Reached(server_, 30s)) << "the daemon never reached the silent " << stage.Name;
    ASSERT_TRUE(stage.Again(server_, stage.Notices + 10s))
        << "no new attempt within the daemon's " << stage.Notices.count() << " ms";
    std::this_thread::sleep_for(200ms);  // into the silence, not the moment it began
    ASSERT_TRUE(Runs());
    const Support::Stopwatch signalled;
    ASSERT_EQ(Support::SignalDaemon(pid_, SIGTERM), 0);
    // The pid file goes with the lock, the shutdown's last step: what the process does after it
    // (the sanitizers' checks at exit) is no wait on the server.
    ASSERT_TRUE(Support::WaitUntil([&] { return !fs::exists(pidFile_); }, 30s)) << "SIGTERM did not end the daemon";
    const auto took = signalled.Elapsed();
    ASSERT_EQ(run_.wait_for(30s), std::future_status::ready) << "the daemon did not exit after its shutdown";
    EXPECT_EQ(run_.get().Exit.ExitCode, 0) << run_.get().StandardError;
    EXPECT_LT(took, ShortestServerWait) << "the stop waited on the silent server: "
                                        << std::chrono::duration<double>(took).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(EachStage, SilentServer, ::testing::ValuesIn(Stages),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace Velmorant::Tests::Faults
