// What the permission bridge needs of the hub connection: one "RequestPermission" round trip.
// Implementations must allow several calls in flight at once, from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "platform/async/CancelToken.hpp"

namespace Velmorant::Cli::Daemon::Services {

class IPermissionRequester {
public:
    virtual ~IPermissionRequester() = default;
    // The server's decision; fails when the server cannot be asked or answers with an error.
    virtual boost::asio::awaitable<Core::PermissionDecision> RequestPermissionAsync(
        Core::Text sessionId, Core::Text toolName, Core::RawJson toolInput, Core::RawJson permissionSuggestions,
        Platform::Async::CancelToken token) = 0;
};

}  // namespace Velmorant::Cli::Daemon::Services
