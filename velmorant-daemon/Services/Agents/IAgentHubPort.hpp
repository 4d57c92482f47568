// What the orchestrator needs of the hub connection: the server's agent commands delivered to it,
// the daemon-to-server calls about agents, the agents' event stream, the count of lost connections
// and the daemon heartbeat's own port. Every member may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "velmorant-daemon/Services/Hub/IDaemonHeartbeatPort.hpp"

namespace Velmorant::Cli::Daemon::Services {

class IAgentHubPort {
public:
    using Text = Core::Text;
    template <class Signature>
    using Handler = std::function<Signature>;

    // The server's commands, each awaited before the next one is delivered, and its requests.
    struct Commands {
        Handler<boost::asio::awaitable<void>(Core::LaunchAgentCommand)> LaunchAgent;
        Handler<boost::asio::awaitable<void>(std::string agentId)> StopAgent;
        Handler<boost::asio::awaitable<void>(Core::SendInputCommand)> SendInput;
        Handler<boost::asio::awaitable<void>(std::string agentId, std::string key)> SendSpecialKey;
        Handler<boost::asio::awaitable<void>(Core::ResizeTerminalCommand)> ResizeTerminal;
        // After a lost or closed connection is registered again.
        Handler<boost::asio::awaitable<void>()> Reconnected;
        Handler<boost::asio::awaitable<std::vector<std::string>>(Core::FindRepoForRemoteRequest)> FindRepoForRemote;
        // Read at every registration.
        Handler<std::vector<std::string>()> LiveAgentIds;
    };

    virtual ~IAgentHubPort() = default;

    // Once, before the connection carries any agent's traffic.
    virtual void AttachCommands(Commands commands) = 0;

    // Each call puts its message on the hub's write queue during the call itself, so calls made
    // one after another go out in that order even when their awaitables are awaited later or on
    // other threads (an agent's "Running" before its first output). A failure reaches whoever
    // awaits the call.
    virtual boost::asio::awaitable<void> AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                              Text repoPath) = 0;
    virtual boost::asio::awaitable<void> AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) = 0;
    virtual boost::asio::awaitable<void> AgentUnregisteredAsync(Text agentId) = 0;
    virtual boost::asio::awaitable<void> LaunchFailedAsync(Text agentId, Text reason) = 0;
    // Null when the server answered null.
    virtual boost::asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> EndAgentSessionAsync(Text agentId,
                                                                                                Text reason) = 0;
    // Completes once the hub has taken the message.
    virtual boost::asio::awaitable<void> SendTerminalOutputAsync(Text agentId, Text base64Data) = 0;
    // Never fails; a failure is logged.
    virtual boost::asio::awaitable<void> UpdateRepoPathsAsync() = 0;

    // Never waits and never fails.
    virtual void AppendAgentRunEventAsync(std::string agentId, Core::AgentRunEventData event) = 0;

    // Changes whenever the connection is lost, before the next one is made.
    [[nodiscard]] virtual std::uint64_t ConnectionLosses() const = 0;

    virtual IDaemonHeartbeatPort& DaemonHeartbeat() = 0;
};

}  // namespace Velmorant::Cli::Daemon::Services
