// An in-memory hub for the orchestrator: every call is recorded in order the moment it is made (as
// the real hub queues its message), on the connection current then, and answered at once unless the
// test told it to fail or hold that call. A lost connection fails every call until the next one is
// made. The server's commands are delivered through the handlers the orchestrator attached, and the
// daemon heartbeat's ping answers as told. Thread-safe: one mutex guards the records and the plans.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agents/AgentCalls.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "velmorant-daemon/Services/Agents/IAgentHubPort.hpp"

namespace Velmorant::Tests::Orchestrator {

class FakeAgentHubPort final : public Cli::Daemon::Services::IAgentHubPort,
                               public Cli::Daemon::Services::IDaemonHeartbeatPort {
public:
    struct Call {
        std::string Method;
        // The call's texts in order, null as "(null)"; a terminal output's bytes decoded.
        std::vector<std::string> Arguments;
        std::uint64_t Connection = 0;
        // False when the call failed at once (no connection, or told to fail).
        bool Delivered = true;
    };

    // A call held until released; a held call whose connection is lost meanwhile fails.
    class Hold {
    public:
        [[nodiscard]] bool Reached() const { return reached_.load(); }
        void Release() { released_->SetValue(); }

    private:
        friend class FakeAgentHubPort;
        std::atomic<bool> reached_{false};
        std::shared_ptr<Platform::Async::OneShot<void>> released_ = std::make_shared<Platform::Async::OneShot<void>>();
    };

    // ---- What the test tells it.
    // The next call of `method` fails with a hub error.
    void FailNext(const std::string& method) {
        std::lock_guard lock(mutex_);
        failNext_[method] += 1;
    }
    // The next call of `method` is recorded and then waits for the release.
    std::shared_ptr<Hold> HoldNext(const std::string& method) {
        auto hold = std::make_shared<Hold>();
        std::lock_guard lock(mutex_);
        holdNext_[method] = hold;
        return hold;
    }
    // Every call fails from now on until Reconnect; the relay can tell output sent before.
    void LoseConnection() {
        std::lock_guard lock(mutex_);
        connected_ = false;
        losses_.fetch_add(1);
    }
    // A new connection, registered; then the server's reconnect notice, as the hub delivers it.
    boost::asio::awaitable<void> ReconnectAsync() {
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
            ++connection_;
        }
        co_await commands_.Reconnected();
    }
    std::atomic<bool> PingAnswer{true};

    // ---- The server's commands, each awaited as the hub's dispatch does.
    boost::asio::awaitable<void> LaunchAgentAsync(Cli::Core::LaunchAgentCommand command) {
        return commands_.LaunchAgent(std::move(command));
    }
    boost::asio::awaitable<void> StopAgentAsync(std::string agentId) { return commands_.StopAgent(std::move(agentId)); }
    boost::asio::awaitable<void> SendInputAsync(std::string agentId, std::string text) {
        return commands_.SendInput(Cli::Core::SendInputCommand{std::move(agentId), std::move(text), nullptr});
    }
    boost::asio::awaitable<void> SendSpecialKeyAsync(std::string agentId, std::string key) {
        return commands_.SendSpecialKey(std::move(agentId), std::move(key));
    }

    // ---- What it heard.
    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls of `method` whose first argument is `agentId`.
    std::vector<Call> CallsFor(const std::string& method, const std::string& agentId) const {
        std::vector<Call> found;
        for (auto& call : Calls())
            if (call.Method == method && !call.Arguments.empty() && call.Arguments[0] == agentId) found.push_back(call);
        return found;
    }
    std::size_t CountOf(const std::string& method) const {
        std::size_t count = 0;
        for (const auto& call : Calls()) count += call.Method == method;
        return count;
    }
    // The output delivered on one connection.
    std::string OutputOn(const std::string& agentId, std::uint64_t connection) const {
        std::string out;
        for (const auto& call : CallsFor("SendTerminalOutput", agentId))
            if (call.Connection == connection && call.Delivered) out += call.Arguments[1];
        return out;
    }
    std::uint64_t CurrentConnection() const {
        std::lock_guard lock(mutex_);
        return connection_;
    }

    // ---- The port.
    void AttachCommands(Commands commands) override { commands_ = std::move(commands); }

    boost::asio::awaitable<void> AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                      Text repoPath) override {
        return Answer("AgentRegistered", {agentId, prompt, model, effort, repoPath});
    }
    boost::asio::awaitable<void> AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) override {
        return Answer("AgentStatusChanged", {agentId, status, sessionId});
    }
    boost::asio::awaitable<void> AgentUnregisteredAsync(Text agentId) override {
        return Answer("AgentUnregistered", {agentId});
    }
    boost::asio::awaitable<void> LaunchFailedAsync(Text agentId, Text reason) override {
        return Answer("LaunchFailed", {agentId, reason});
    }
    boost::asio::awaitable<Cli::Core::Ref<Cli::Core::EndAgentSessionResult>> EndAgentSessionAsync(
        Text agentId, Text reason) override {
        return EndSession(Answer("EndAgentSession", {agentId, reason}));
    }
    boost::asio::awaitable<void> SendTerminalOutputAsync(Text agentId, Text base64Data) override {
        return Answer("SendTerminalOutput", {agentId, DecodeBase64(base64Data.value_or(""))});
    }
    boost::asio::awaitable<void> UpdateRepoPathsAsync() override { co_return; }
    void AppendAgentRunEventAsync(std::string agentId, Cli::Core::AgentRunEventData) override {
        Record("AgentRunEvent", {std::move(agentId)}, true);
    }
    std::uint64_t ConnectionLosses() const override { return losses_.load(); }
    IDaemonHeartbeatPort& DaemonHeartbeat() override { return *this; }

    boost::asio::awaitable<bool> PingAsync(Platform::Async::CancelToken) override {
        co_await Answer("DaemonPing", {});
        co_return PingAnswer.load();
    }
    boost::asio::awaitable<void> RegisterDaemon() override { return Answer("DaemonConnect", {}); }
    boost::asio::awaitable<void> ForceReconnectAsync() override {
        Record("ForceReconnect", {}, true);
        co_return;
    }

private:
    enum class Outcome { Done, Fail, NotConnected };

    static std::string TextOf(const Text& text) { return text.value_or("(null)"); }

    // Decided and recorded now, awaited later: the real hub queues during the call too.
    boost::asio::awaitable<void> Answer(std::string method, std::vector<Text> arguments) {
        std::vector<std::string> texts;
        for (const auto& argument : arguments) texts.push_back(TextOf(argument));
        Outcome outcome = Outcome::Done;
        std::shared_ptr<Hold> hold;
        std::uint64_t connection = 0;
        {
            std::lock_guard lock(mutex_);
            connection = connection_;
            if (!connected_) {
                outcome = Outcome::NotConnected;
            } else if (auto failing = failNext_.find(method); failing != failNext_.end() && failing->second > 0) {
                --failing->second;
                outcome = Outcome::Fail;
            } else if (auto held = holdNext_.find(method); held != holdNext_.end()) {
                hold = std::move(held->second);
                holdNext_.erase(held);
            }
            calls_.push_back({method, std::move(texts), connection, outcome == Outcome::Done});
        }
        if (hold) hold->reached_.store(true);
        return Settle(outcome, std::move(hold), connection);
    }

    boost::asio::awaitable<void> Settle(Outcome outcome, std::shared_ptr<Hold> hold, std::uint64_t connection) {
        if (outcome == Outcome::NotConnected) throw Platform::SignalR::HubNotConnectedException("not connected");
        if (outcome == Outcome::Fail) throw Platform::SignalR::HubException("refused by the test");
        if (hold) {
            const auto released = hold->released_;
            co_await released->WaitAsync();
            std::lock_guard lock(mutex_);
            if (!connected_ || connection_ != connection)
                throw Platform::SignalR::HubNotConnectedException("lost while held");
        }
    }

    static boost::asio::awaitable<Cli::Core::Ref<Cli::Core::EndAgentSessionResult>> EndSession(
        boost::asio::awaitable<void> call) {
        co_await std::move(call);
        co_return nullptr;
    }

    void Record(std::string method, std::vector<std::string> arguments, bool delivered) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(method), std::move(arguments), connection_, delivered});
    }

    mutable std::mutex mutex_;
    Commands commands_;
    std::vector<Call> calls_;
    std::map<std::string, int> failNext_;
    std::map<std::string, std::shared_ptr<Hold>> holdNext_;
    bool connected_ = true;
    std::uint64_t connection_ = 1;
    std::atomic<std::uint64_t> losses_{0};
};

}  // namespace Velmorant::Tests::Orchestrator
