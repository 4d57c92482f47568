// See ServerConnectionTestSupport.hpp.
#include "daemon/hub/ServerConnectionTestSupport.hpp"

namespace Velmorant::Tests::ServerConnectionTests {

namespace {

template <class T>
asio::awaitable<T> Value(T value) {
    co_return value;
}

}  // namespace

ServerConnectionFixture::ServerConnectionFixture() {
    loggerFactory.AddProvider(logs);
    server.Start();
    config.Name = "laptop";
    config.ServerUrl = server.BaseUrl() + "//";
    config.MaxConcurrentAgents = 3;
    config.InstanceId = "0123456789abcdef0123456789abcdef";
    config.Version = "1.4.0+abc123";
    config.SupportedVendors = std::vector<std::string>{"claude", "codex"};
    options.Executor = pool.get_executor();
    // Plain lambdas around a coroutine that takes its value by copy: nothing refers to the closure.
    options.AccessTokenSource = [this] { return Value(accessToken); };
    options.KnownRepoPaths = [this] { return Value(knownRepoPaths); };
}

ServerConnectionFixture::~ServerConnectionFixture() {
    stopping.Cancel();
    if (connection_) {
        try {
            Run(connection_->DisposeAsync());
        } catch (...) {
            ADD_FAILURE() << "disposal failed";
        }
        connection_.reset();
    }
    try {
        Run(server.StopAsync());
    } catch (...) {
    }
    pool.join();
}

std::shared_ptr<Cli::Daemon::Services::ServerConnection>& ServerConnectionFixture::Connection() {
    if (!connection_) {
        connection_ = Cli::Daemon::Services::ServerConnection::Create(
            sharedConfig, loggerFactory,
            loggerFactory.CreateLogger(Cli::Daemon::Services::ServerConnection::LogCategory), *connectionClock,
            *hubClientClock, options);
    }
    return connection_;
}

void ServerConnectionFixture::ConnectNow() {
    auto& connection = Connection();
    Run(connection->ConnectAsync(stopping.Token()));
}

boost::json::value ParseJson(const std::string& text) { return boost::json::parse(text); }

}  // namespace Velmorant::Tests::ServerConnectionTests
