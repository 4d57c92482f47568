// The orchestrator's port over the real hub connection: its commands go to the connection's events
// and slots, its calls straight to the connection's wrappers. Thread-safe as the connection is.
#pragma once

#include <memory>

#include "velmorant-daemon/Services/Agents/IAgentHubPort.hpp"

namespace Velmorant::Cli::Daemon::Services {

class ServerConnection;

class ServerConnectionAgentPort final : public IAgentHubPort {
public:
    explicit ServerConnectionAgentPort(std::shared_ptr<ServerConnection> connection);

    void AttachCommands(Commands commands) override;

    boost::asio::awaitable<void> AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                      Text repoPath) override;
    boost::asio::awaitable<void> AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) override;
    boost::asio::awaitable<void> AgentUnregisteredAsync(Text agentId) override;
    boost::asio::awaitable<void> LaunchFailedAsync(Text agentId, Text reason) override;
    boost::asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> EndAgentSessionAsync(Text agentId,
                                                                                        Text reason) override;
    boost::asio::awaitable<void> SendTerminalOutputAsync(Text agentId, Text base64Data) override;
    boost::asio::awaitable<void> UpdateRepoPathsAsync() override;
    void AppendAgentRunEventAsync(std::string agentId, Core::AgentRunEventData event) override;
    [[nodiscard]] std::uint64_t ConnectionLosses() const override;
    IDaemonHeartbeatPort& DaemonHeartbeat() override;

private:
    const std::shared_ptr<ServerConnection> connection_;
};

}  // namespace Velmorant::Cli::Daemon::Services
