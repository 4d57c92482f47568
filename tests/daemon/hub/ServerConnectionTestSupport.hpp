// The fixture of the hub connection tests: a fake server on 127.0.0.1, the log recorder,
// a virtual clock for the connection's own delays and a way to run coroutines from the test thread.
// Not thread-safe itself; the log capture is.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/Await.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

namespace Velmorant::Tests::ServerConnectionTests {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ServerConnectionFixture : public ::testing::Test {
public:
    ServerConnectionFixture();
    ~ServerConnectionFixture() override;

    // The connection under test, made on first use from `config` and the options below.
    std::shared_ptr<Cli::Daemon::Services::ServerConnection>& Connection();

    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds timeout = 20s) {
        return Support::Await(std::move(work), pool, timeout);
    }
    template <class T>
    std::future<T> Start(asio::awaitable<T> work) {
        return Support::Start(std::move(work), pool);
    }

    // Connects and registers against the fake, at once.
    void ConnectNow();

    asio::thread_pool pool{3};
    Tests::FakeServer::FakeTessarineServer server{pool.get_executor()};
    Platform::Log::LoggerFactory loggerFactory{Platform::Log::LogLevel::Debug};
    std::shared_ptr<Support::RecordingLoggerProvider> logs = std::make_shared<Support::RecordingLoggerProvider>();
    Platform::Async::ManualClock clock;
    // Point hubClientClock at it to run the hub client's own timers in virtual time.
    Platform::Async::ManualClock hubClock;
    // The connection's clock and the hub client's, as Connection() hands them over: virtual and
    // real time unless a test points them elsewhere first.
    Platform::Async::IClock* connectionClock = &clock;
    Platform::Async::IClock* hubClientClock = &Platform::Async::SystemClock::Instance();
    Platform::Async::CancelSource stopping;
    // Shared with the connection, which reads it afresh at every registration.
    std::shared_ptr<Cli::Daemon::DaemonConfig> sharedConfig = std::make_shared<Cli::Daemon::DaemonConfig>();
    Cli::Daemon::DaemonConfig& config = *sharedConfig;
    Cli::Daemon::Services::ServerConnectionOptions options;
    std::optional<std::string> accessToken = "token-1";
    std::vector<std::string> knownRepoPaths;

private:
    std::shared_ptr<Cli::Daemon::Services::ServerConnection> connection_;
};

boost::json::value ParseJson(const std::string& text);

}  // namespace Velmorant::Tests::ServerConnectionTests
