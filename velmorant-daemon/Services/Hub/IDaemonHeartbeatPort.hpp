// What the heartbeat needs of the hub connection: a ping, a re-registration, a forced reconnect.
// Implementations are called from one heartbeat tick at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/async/CancelToken.hpp"

namespace Velmorant::Cli::Daemon::Services {

class IDaemonHeartbeatPort {
public:
    virtual ~IDaemonHeartbeatPort() = default;
    // Invokes "DaemonPing"; true when the server still knows this connection.
    virtual boost::asio::awaitable<bool> PingAsync(Platform::Async::CancelToken token) = 0;
    // Sends DaemonConnect again.
    virtual boost::asio::awaitable<void> RegisterDaemon() = 0;
    // Stops the hub connection so that it reconnects.
    virtual boost::asio::awaitable<void> ForceReconnectAsync() = 0;
};

}  // namespace Velmorant::Cli::Daemon::Services
