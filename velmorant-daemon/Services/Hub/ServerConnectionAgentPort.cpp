// The orchestrator's port over ServerConnection; see ServerConnectionAgentPort.hpp.
#include "velmorant-daemon/Services/Hub/ServerConnectionAgentPort.hpp"

#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;

ServerConnectionAgentPort::ServerConnectionAgentPort(std::shared_ptr<ServerConnection> connection)
    : connection_(std::move(connection)) {}

void ServerConnectionAgentPort::AttachCommands(Commands commands) {
    connection_->OnLaunchAgent.Subscribe(std::move(commands.LaunchAgent));
    connection_->OnStopAgent.Subscribe(std::move(commands.StopAgent));
    connection_->OnSendInput.Subscribe(std::move(commands.SendInput));
    connection_->OnSendSpecialKey.Subscribe(std::move(commands.SendSpecialKey));
    connection_->OnResizeTerminal.Subscribe(std::move(commands.ResizeTerminal));
    connection_->OnReconnectedCallback.Subscribe(std::move(commands.Reconnected));
    connection_->FindRepoForRemoteHandler.Set(std::move(commands.FindRepoForRemote));
    connection_->LiveAgentIdsProvider.Set(std::move(commands.LiveAgentIds));
}

// Not coroutines, so each message is queued during the call, as the port promises.
asio::awaitable<void> ServerConnectionAgentPort::AgentRegisteredAsync(Text agentId, Text prompt, Text model,
                                                                      Text effort, Text repoPath) {
    return connection_->AgentRegisteredAsync(std::move(agentId), std::move(prompt), std::move(model), std::move(effort),
                                             std::move(repoPath));
}

asio::awaitable<void> ServerConnectionAgentPort::AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) {
    return connection_->AgentStatusChangedAsync(std::move(agentId), std::move(status), std::move(sessionId));
}

asio::awaitable<void> ServerConnectionAgentPort::AgentUnregisteredAsync(Text agentId) {
    return connection_->AgentUnregisteredAsync(std::move(agentId));
}

asio::awaitable<void> ServerConnectionAgentPort::LaunchFailedAsync(Text agentId, Text reason) {
    return connection_->LaunchFailedAsync(std::move(agentId), std::move(reason));
}

asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> ServerConnectionAgentPort::EndAgentSessionAsync(Text agentId,
                                                                                                        Text reason) {
    return connection_->EndAgentSessionAsync(std::move(agentId), std::move(reason));
}

asio::awaitable<void> ServerConnectionAgentPort::SendTerminalOutputAsync(Text agentId, Text base64Data) {
    return connection_->SendTerminalOutputAsync(std::move(agentId), std::move(base64Data));
}

asio::awaitable<void> ServerConnectionAgentPort::UpdateRepoPathsAsync() { return connection_->UpdateRepoPathsAsync(); }

void ServerConnectionAgentPort::AppendAgentRunEventAsync(std::string agentId, Core::AgentRunEventData event) {
    connection_->AppendAgentRunEventAsync(std::move(agentId), std::move(event));
}

std::uint64_t ServerConnectionAgentPort::ConnectionLosses() const { return connection_->ConnectionLosses(); }

IDaemonHeartbeatPort& ServerConnectionAgentPort::DaemonHeartbeat() { return *connection_; }

}  // namespace Velmorant::Cli::Daemon::Services
