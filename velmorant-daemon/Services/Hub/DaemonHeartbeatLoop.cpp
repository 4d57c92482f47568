// See DaemonHeartbeatLoop.hpp.
#include "velmorant-daemon/Services/Hub/DaemonHeartbeatLoop.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "velmorant-daemon/Services/Hub/NameInUse.hpp"

namespace Velmorant::Cli::Daemon::Services {

using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;

DaemonHeartbeatLoop::DaemonHeartbeatLoop(IDaemonHeartbeatPort& port, Platform::Log::Logger logger,
                                         Platform::Async::IClock::Duration pingDeadline, Platform::Async::IClock& clock)
    : port_(port), logger_(std::move(logger)), pingDeadline_(pingDeadline), clock_(clock) {}

boost::asio::awaitable<bool> DaemonHeartbeatLoop::TickAsync(CancelToken stopping) {
    enum class Outcome { Recognised, NotRecognised, Late, Failed, Stopping };
    Outcome outcome = Outcome::Recognised;
    std::exception_ptr error;
    {
        std::vector<CancelToken> parents{stopping};
        auto deadline = CancelSource::CreateLinked(parents);
        deadline.CancelAfter(pingDeadline_, clock_);
        try {
            auto token = deadline.Token();
            const bool recognised = co_await port_.PingAsync(token);
            outcome = recognised ? Outcome::Recognised : Outcome::NotRecognised;
        } catch (const OperationCancelledException&) {
            outcome = stopping.IsCancellationRequested() ? Outcome::Stopping : Outcome::Late;
        } catch (...) {
            // A stop can surface as a transport failure of the closing connection.
            outcome = stopping.IsCancellationRequested() ? Outcome::Stopping : Outcome::Failed;
            error = std::current_exception();
        }
    }  // the linked signal is released before any repair starts

    switch (outcome) {
        case Outcome::Recognised:
            co_return true;
        case Outcome::Stopping:
            break;
        case Outcome::NotRecognised:
            LogHeartbeatNotRecognised(logger_);
            co_return co_await SafeReRegisterAsync();
        case Outcome::Late:
            LogHeartbeatPingLate(logger_);
            co_await SafeForceReconnectAsync();
            break;
        case Outcome::Failed:
            LogHeartbeatPingFailed(logger_, error);
            co_await SafeForceReconnectAsync();
            break;
    }
    co_return false;
}

boost::asio::awaitable<bool> DaemonHeartbeatLoop::SafeReRegisterAsync() {
    std::exception_ptr error;
    try {
        co_await port_.RegisterDaemon();
    } catch (...) {
        error = std::current_exception();
    }
    // A rejected name was logged by the registration itself, and it stops the daemon.
    if (!error) co_return true;
    if (IsNameInUse(error)) co_return false;
    LogHeartbeatReRegisterFailed(logger_, error);
    co_await SafeForceReconnectAsync();
    co_return false;
}

boost::asio::awaitable<void> DaemonHeartbeatLoop::SafeForceReconnectAsync() {
    std::exception_ptr error;
    try {
        co_await port_.ForceReconnectAsync();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) LogHeartbeatForceReconnectFailed(logger_, error);
}

}  // namespace Velmorant::Cli::Daemon::Services
