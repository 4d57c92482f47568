// One ping per tick, and the repair it calls for: re-register on "not recognised", reconnect on a
// late or failed ping. Ticks must not overlap (the caller awaits each); no state between ticks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/Services/Hub/IDaemonHeartbeatPort.hpp"

namespace Velmorant::Cli::Daemon::Services {

class DaemonHeartbeatLoop {
public:
    DaemonHeartbeatLoop(IDaemonHeartbeatPort& port, Platform::Log::Logger logger,
                        Platform::Async::IClock::Duration pingDeadline, Platform::Async::IClock& clock);

    // Never fails on a ping outcome; returns quietly when the stopping signal has fired. True when
    // the server knows this connection after the tick: the ping was recognised, or the
    // re-registration it called for succeeded.
    boost::asio::awaitable<bool> TickAsync(Platform::Async::CancelToken stopping);

    // True when the registration succeeded.
    boost::asio::awaitable<bool> SafeReRegisterAsync();
    boost::asio::awaitable<void> SafeForceReconnectAsync();

    static constexpr Platform::Log::LogDefinition<> LogHeartbeatNotRecognised{
        "LogHeartbeatNotRecognised", Platform::Log::LogLevel::Warning,
        "Heartbeat: server does not recognise this connection — re-registering daemon"};
    static constexpr Platform::Log::LogDefinition<> LogHeartbeatPingLate{
        "LogHeartbeatPingLate", Platform::Log::LogLevel::Warning,
        "Heartbeat: ping exceeded deadline — forcing reconnect"};
    static constexpr Platform::Log::LogDefinition<> LogHeartbeatPingFailed{
        "LogHeartbeatPingFailed", Platform::Log::LogLevel::Warning, "Heartbeat: ping threw — forcing reconnect"};
    static constexpr Platform::Log::LogDefinition<> LogHeartbeatReRegisterFailed{
        "LogHeartbeatReRegisterFailed", Platform::Log::LogLevel::Warning,
        "Heartbeat: re-register failed — escalating to forced reconnect"};
    static constexpr Platform::Log::LogDefinition<> LogHeartbeatForceReconnectFailed{
        "LogHeartbeatForceReconnectFailed", Platform::Log::LogLevel::Warning,
        "Heartbeat: force reconnect failed — will retry next tick"};

private:
    IDaemonHeartbeatPort& port_;
    Platform::Log::Logger logger_;
    Platform::Async::IClock::Duration pingDeadline_;
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Daemon::Services
