// Daemon: the composition root. Builds each component once and runs them in one order: the host
// (the permission bridge listens), the hub connection, the clean-up of an earlier run's worktrees,
// then the orchestrator and the evaluation runner; the shutdown goes the one way back from wherever
// the run got to: the agents, the hub connection, the evaluation cache, the host and the name lock
// last, so a supervisor that restarts the daemon at once never meets this run's registration still
// holding the name. Run it once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/async/IClock.hpp"
#include "platform/host/Host.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/DaemonLock.hpp"

namespace Velmorant::Cli::Daemon {

namespace Services {
class AgentOrchestrator;
class EvalContextCache;
class EvalRunner;
class LocalPermissionBridge;
class ServerConnection;
class WorktreeManager;
}  // namespace Services

class Daemon {
public:
    // The configuration is complete (name, vendors, instance); the lock must outlive the daemon.
    // `paths` are the user's folders the components read; `appConfig` holds the resolved profile.
    Daemon(std::shared_ptr<DaemonConfig> config, std::shared_ptr<Platform::Log::LoggerFactory> loggers,
           Core::PathHelpers paths, std::shared_ptr<const Core::Config::AppConfig> appConfig, DaemonLock& lock);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Until a termination request or the server's rejection of the name, then the shutdown: 0 after
    // a stop, 3 when the name is in use elsewhere, 1 after a failed start (said on standard error).
    // A failure after the start is raised once everything has stopped.
    boost::asio::awaitable<int> RunAsync();

private:
    // The host, the connection, the worktree clean-up, then the orchestrator and the evaluations.
    boost::asio::awaitable<void> StartAsync();
    // Everything RunAsync started, in the one shutdown order; never raises.
    boost::asio::awaitable<void> StopAsync();

    std::shared_ptr<DaemonConfig> config_;
    // The one clock of every timer, time-out and retry of the run.
    Platform::Async::IClock& clock_;
    std::shared_ptr<Platform::Log::LoggerFactory> loggers_;
    Core::PathHelpers paths_;
    // Read by the connection's registration and the matcher, written by every launch.
    std::shared_ptr<const Core::Config::RepoPathStore> knownRepos_;
    // The stored credentials: the hub's bearer token, the evaluations' and the attachments' clients.
    std::shared_ptr<const Core::Auth::TokenStore> tokens_;
    DaemonLock& lock_;
    Platform::Log::Logger logger_;
    Platform::Host::Host host_;
    std::shared_ptr<Services::ServerConnection> connection_;
    std::shared_ptr<Services::LocalPermissionBridge> bridge_;
    std::shared_ptr<Services::WorktreeManager> worktrees_;
    std::shared_ptr<std::atomic<bool>> nameInUse_ = std::make_shared<std::atomic<bool>>(false);
    // Made once connected, after the clean-up: until the orchestrator exists, agent commands are
    // dropped.
    std::shared_ptr<Services::AgentOrchestrator> orchestrator_;
    std::shared_ptr<Services::EvalContextCache> evalCache_;
    std::shared_ptr<Services::EvalRunner> evalRunner_;
};

}  // namespace Velmorant::Cli::Daemon
