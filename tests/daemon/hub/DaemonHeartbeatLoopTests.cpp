// The heartbeat tick against a scripted port, with the ping deadline in virtual time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "platform/async/CancelSource.hpp"
#include "support/Await.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/Services/Hub/DaemonHeartbeatLoop.hpp"

using namespace std::chrono_literals;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::ManualClock;
using Velmorant::Cli::Daemon::Services::DaemonHeartbeatLoop;
using Velmorant::Cli::Daemon::Services::IDaemonHeartbeatPort;
namespace asio = boost::asio;

namespace {

enum class Ping { True, False, Hang, Throw, NotConnected };
enum class Register { Ok, NameInUse, Fails };

class ScriptedPort final : public IDaemonHeartbeatPort {
public:
    ScriptedPort(ManualClock& clock) : clock_(clock) {}
    Ping ping = Ping::True;
    Register registration = Register::Ok;
    bool reconnectFails = false;
    int pings = 0, registrations = 0, reconnects = 0;

    asio::awaitable<bool> PingAsync(CancelToken token) override {
        ++pings;
        switch (ping) {
            case Ping::True:
                co_return true;
            case Ping::False:
                co_return false;
            case Ping::Hang: {
                const auto forever = clock_.Now() + 24h;
                co_await clock_.DelayUntilAsync(forever, token);
                co_return true;
            }
            case Ping::Throw:
                throw Platform::SignalR::HubTransportException("connection reset");
            case Ping::NotConnected:
                throw Platform::SignalR::HubNotConnectedException("not connected");
        }
        co_return true;
    }
    asio::awaitable<void> RegisterDaemon() override {
        ++registrations;
        if (registration == Register::NameInUse)
            throw Platform::SignalR::HubException("DAEMON_NAME_IN_USE: laptop is connected elsewhere");
        if (registration == Register::Fails) throw Platform::SignalR::HubException("database unavailable");
        co_return;
    }
    asio::awaitable<void> ForceReconnectAsync() override {
        ++reconnects;
        if (reconnectFails) throw std::runtime_error("stop timed out");
        co_return;
    }

private:
    ManualClock& clock_;
};

class HeartbeatTest : public ::testing::Test {
protected:
    HeartbeatTest() : port_(clock_) {
        factory_.AddProvider(std::shared_ptr<Platform::Log::ILoggerProvider>(&provider_, [](auto*) {}));
        loop_.emplace(port_, factory_.CreateLogger("Velmorant.Cli.Daemon.Services.AgentOrchestrator"), 5s, clock_);
    }
    // Runs one tick on the shared pool, as the daemon does; a hanging ping is released by advancing
    // the clock. Whether the tick left the connection known to the server. (A context of the
    // test's own could be destroyed while the deadline's callback still posts to it.)
    bool Tick(CancelToken stopping = {}) {
        auto done = Velmorant::Tests::Support::Start(loop_->TickAsync(stopping), Platform::Async::SharedExecutor());
        if (port_.ping == Ping::Hang && !stopping.IsCancellationRequested()) {
            clock_.WaitForPending(1);
            clock_.Advance(5s);
        }
        return done.get();
    }

    ManualClock clock_;
    ScriptedPort port_;
    Velmorant::Tests::Support::RecordingLoggerProvider provider_;
    Platform::Log::LoggerFactory factory_;
    std::optional<DaemonHeartbeatLoop> loop_;
};

TEST_F(HeartbeatTest, OutcomesAndRepairs) {
    struct Case {
        Ping ping;
        Register registration;
        bool reconnectFails;
        int registrations;
        int reconnects;
        // The orchestrator resumes stalled output after such a tick.
        bool known;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {Ping::True, Register::Ok, false, 0, 0, true, {}},
        {Ping::False,
         Register::Ok,
         false,
         1,
         0,
         true,
         {"Heartbeat: server does not recognise this connection — re-registering daemon"}},
        {Ping::Hang, Register::Ok, false, 0, 1, false, {"Heartbeat: ping exceeded deadline — forcing reconnect"}},
        {Ping::Throw, Register::Ok, false, 0, 1, false, {"Heartbeat: ping threw — forcing reconnect"}},
        {Ping::NotConnected, Register::Ok, false, 0, 1, false, {"Heartbeat: ping threw — forcing reconnect"}},
        {Ping::False,
         Register::NameInUse,
         false,
         1,
         0,
         false,
         {"Heartbeat: server does not recognise this connection — re-registering daemon"}},
        {Ping::False,
         Register::Fails,
         false,
         1,
         1,
         false,
         {"Heartbeat: server does not recognise this connection — re-registering daemon",
          "Heartbeat: re-register failed — escalating to forced reconnect"}},
        {Ping::Throw,
         Register::Ok,
         true,
         0,
         1,
         false,
         {"Heartbeat: ping threw — forcing reconnect", "Heartbeat: force reconnect failed — will retry next tick"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        port_.ping = c.ping;
        port_.registration = c.registration;
        port_.reconnectFails = c.reconnectFails;
        port_.pings = port_.registrations = port_.reconnects = 0;
        provider_.Clear();

        const bool known = Tick();

        EXPECT_EQ(known, c.known) << "case " << i;
        EXPECT_EQ(port_.pings, 1) << "case " << i;
        EXPECT_EQ(port_.registrations, c.registrations) << "case " << i;
        EXPECT_EQ(port_.reconnects, c.reconnects) << "case " << i;
        EXPECT_EQ(provider_.Messages(), c.warnings) << "case " << i;
        for (const auto& e : provider_.Entries()) EXPECT_EQ(e.Level, Platform::Log::LogLevel::Warning);
    }
}

TEST_F(HeartbeatTest, ErrorsAreAttachedExceptForTheDeadline) {
    port_.ping = Ping::Hang;
    Tick();
    ASSERT_EQ(provider_.Entries().size(), 1u);
    EXPECT_FALSE(provider_.Entries()[0].HasError);

    provider_.Clear();
    port_.ping = Ping::Throw;
    Tick();
    ASSERT_EQ(provider_.Entries().size(), 1u);
    EXPECT_TRUE(provider_.Entries()[0].HasError);
}

TEST_F(HeartbeatTest, TickDuringShutdownReturnsQuietly) {
    CancelSource stopping;
    stopping.Cancel();
    port_.ping = Ping::Hang;
    Tick(stopping.Token());
    EXPECT_EQ(port_.reconnects, 0);
    EXPECT_TRUE(provider_.Entries().empty());
}

TEST_F(HeartbeatTest, NoTimerOutlivesATick) {
    port_.ping = Ping::True;
    Tick();
    // The deadline's cancel-after was released with the tick.
    EXPECT_EQ(clock_.PendingCount(), 0u);
}

}  // namespace
