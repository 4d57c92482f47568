// See ServerConnectionTestSupport.hpp.
#include "daemon/serverconnection/ServerConnectionTestSupport.hpp"

namespace Velmorant::Tests::ServerConnectionTests {

namespace {

class CategoryCapture final : public Platform::Log::ILogger {
public:
    CategoryCapture(CapturingProvider& owner, std::string category) : owner_(owner), category_(std::move(category)) {}
    bool IsEnabled(Platform::Log::LogLevel) const override { return true; }
    void Log(const Platform::Log::LogEntry& entry) override {
        owner_.Add({entry.Level, category_, std::string(entry.EventName), std::string(entry.Message),
                    entry.Error != nullptr});
    }

private:
    CapturingProvider& owner_;
    std::string category_;
};

template <class T>
asio::awaitable<T> Value(T value) {
    co_return value;
}

}  // namespace

std::shared_ptr<Platform::Log::ILogger> CapturingProvider::CreateLogger(std::string_view category) {
    return std::make_shared<CategoryCapture>(*this, std::string(category));
}

void CapturingProvider::Add(CapturedEntry entry) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

std::vector<CapturedEntry> CapturingProvider::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<CapturedEntry> CapturingProvider::Named(std::string_view eventName) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEntry> out;
    for (const auto& e : entries_) {
        if (e.EventName == eventName) out.push_back(e);
    }
    return out;
}

std::vector<std::string> CapturingProvider::Messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.Message);
    return out;
}

bool CapturingProvider::WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& e : entries_) {
            if (e.Message == message) return true;
        }
        return false;
    });
}

bool CapturingProvider::WaitForEvent(const std::string& eventName, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : entries_) {
            if (e.EventName == eventName) ++seen;
        }
        return seen >= count;
    });
}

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
    options.Clock = &clock;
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
            loggerFactory.CreateLogger(Cli::Daemon::Services::ServerConnection::LogCategory), options);
    }
    return connection_;
}

void ServerConnectionFixture::ConnectNow() {
    auto& connection = Connection();
    Run(connection->ConnectAsync(stopping.Token()));
}

boost::json::value ParseJson(const std::string& text) { return boost::json::parse(text); }

}  // namespace Velmorant::Tests::ServerConnectionTests
