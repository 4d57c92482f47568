// The composition root's start and shutdown; see Daemon.hpp.
#include "velmorant-daemon/Daemon.hpp"

#include <exception>
#include <optional>
#include <string>

#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "velmorant-daemon/DaemonRunner.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcessFactory.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Eval/EvalContextCache.hpp"
#include "velmorant-daemon/Services/Eval/EvalRunner.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnectionAgentPort.hpp"
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Cli::Daemon {

namespace {

using Services::ServerConnection;

// The bearer token for the daemon's server, read (and refreshed) afresh at every use; only the
// credentials of the profile that owns that server's origin are ever sent.
boost::asio::awaitable<std::optional<std::string>> AccessTokenFor(std::shared_ptr<const Core::Auth::TokenStore> store,
                                                                  std::string serverUrl) {
    auto tokens = co_await store->GetValidTokensForServerAsync(std::move(serverUrl));
    if (tokens && tokens->AccessToken && !tokens->AccessToken->empty()) co_return *tokens->AccessToken;
    co_return std::nullopt;
}

// A client that carries the stored credentials of the server it is made for.
auto AuthenticatedClients(std::shared_ptr<const Core::Auth::TokenStore> store, Platform::Async::IClock& clock) {
    return [store = std::move(store), &clock](std::string baseUrl, Platform::Async::CancelToken token) {
        return Core::HttpClientExtensions::CreateAuthenticatedClientAsync(*store, std::move(baseUrl), clock,
                                                                          std::move(token));
    };
}

}  // namespace

// The host attaches to the termination signals: one that came while the configuration was read
// stops this run at once.
Daemon::Daemon(std::shared_ptr<DaemonConfig> config, std::shared_ptr<Platform::Log::LoggerFactory> loggers,
               Core::PathHelpers paths, std::shared_ptr<const Core::Config::AppConfig> appConfig, DaemonLock& lock)
    : config_(std::move(config)),
      clock_(Platform::Async::SystemClock::Instance()),
      loggers_(std::move(loggers)),
      paths_(std::move(paths)),
      knownRepos_(std::make_shared<const Core::Config::RepoPathStore>(paths_)),
      tokens_(std::make_shared<const Core::Auth::TokenStore>(paths_, std::move(appConfig), clock_)),
      lock_(lock),
      logger_(loggers_->CreateLogger(DaemonRunner::LogCategory)),
      host_(clock_, {}, loggers_) {
    tokens_->UseLogger(loggers_->CreateLogger(Core::Auth::TokenStore::LogCategory));
    Services::ServerConnectionOptions connectionOptions;
    connectionOptions.AccessTokenSource = [tokens = tokens_, serverUrl = config_->ServerUrl] {
        return AccessTokenFor(tokens, serverUrl);
    };
    connectionOptions.KnownRepoPaths = [repos = knownRepos_] { return repos->GetSortedPathsAsync(); };
    connection_ = ServerConnection::Create(config_, *loggers_, loggers_->CreateLogger(ServerConnection::LogCategory),
                                           clock_, clock_, std::move(connectionOptions));
    // The bridge starts with the host, so its URL is known before the first agent is launched.
    bridge_ = std::make_shared<Services::LocalPermissionBridge>(
        connection_, loggers_->CreateLogger(Services::LocalPermissionBridge::LogCategory), clock_);
    host_.AddHostedService(bridge_);
    // The journal beside the name lock lists the worktrees of this name only: what a killed run of
    // the same name left is removed, never another daemon's.
    worktrees_ = std::make_shared<Services::WorktreeManager>(
        *config_, loggers_->CreateLogger(Services::WorktreeManager::LogCategory), clock_,
        Services::WorktreeManagerOptions{.JournalPath = lock_.WorktreeJournalPath()});
    // A rejected name stops the application.
    connection_->OnNameInUse.Subscribe(
        [nameInUse = nameInUse_, lifetime = host_.Lifetime()](const std::string&) mutable {
            nameInUse->store(true);
            lifetime.StopApplication();
        });
}

Daemon::~Daemon() = default;

boost::asio::awaitable<int> Daemon::RunAsync() {
    const auto stopping = host_.Lifetime().ApplicationStopping();
    std::exception_ptr failure;
    bool startFailed = false;
    try {
        co_await StartAsync();
        // Runs until a termination request or the server's rejection of the name.
        co_await host_.WaitForShutdownAsync();
    } catch (const Platform::Async::OperationCancelledException&) {
        // A termination request during the first connection: an ordinary stop.
    } catch (...) {
        if (!nameInUse_->load()) {
            failure = std::current_exception();
            startFailed = !stopping.IsCancellationRequested();
        }
    }
    co_await StopAsync();

    if (nameInUse_->load()) co_return 3;
    if (failure) {
        if (startFailed) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                Platform::Process::WriteStandardErrorLine(std::string("velmorant-daemon failed to start: ") + e.what());
            }
            co_return 1;
        }
        std::rethrow_exception(failure);
    }
    co_return 0;
}

boost::asio::awaitable<void> Daemon::StartAsync() {
    const auto stopping = host_.Lifetime().ApplicationStopping();
    // The permission bridge listens from here on.
    co_await host_.StartAsync(stopping);
    // Connect and register, retrying; a stop request meanwhile ends it as a cancellation.
    co_await connection_->ConnectAsync(stopping);
    // Worktrees left by an earlier run. A leftover that cannot be removed is no reason to stay
    // offline; it is logged and tried again at the next start.
    try {
        co_await worktrees_->CleanupOrphanedAsync();
    } catch (const std::exception& e) {
        DaemonRunner::LogOrphanCleanupFailed(logger_, e.what());
    }
    // Its launchers are keyed by their exact vendor names. The evaluation runner takes over the
    // evaluation requests from the connection's defaults.
    Services::AgentOrchestrator::Launchers launchers;
    for (std::shared_ptr<Services::IHostedAgentLauncher> launcher :
         {std::shared_ptr<Services::IHostedAgentLauncher>(std::make_shared<Services::ClaudeLauncher>(
              *config_, paths_, loggers_->CreateLogger(Services::ClaudeLauncher::LogCategory))),
          std::shared_ptr<Services::IHostedAgentLauncher>(std::make_shared<Services::CodexLauncher>(
              *config_, paths_, loggers_->CreateLogger(Services::CodexLauncher::LogCategory)))})
        launchers.emplace(std::string(launcher->Vendor()), launcher);
    Services::AgentOrchestratorOptions orchestratorOptions;
    orchestratorOptions.RecordRepoUse = [repos = knownRepos_](std::string path) {
        return repos->AddAsync(std::move(path));
    };
    orchestratorOptions.AttachmentClients = AuthenticatedClients(tokens_, clock_);
    orchestrator_ = Services::AgentOrchestrator::Create(
        config_, std::make_shared<Services::ServerConnectionAgentPort>(connection_), worktrees_,
        std::make_shared<Services::RepoMatcher>(config_, knownRepos_,
                                                loggers_->CreateLogger(Services::RepoMatcher::LogCategory), clock_),
        std::make_shared<Pty::Unix::UnixPtyProcessFactory>(clock_), bridge_, std::move(launchers),
        loggers_->CreateLogger(Services::AgentOrchestrator::LogCategory), clock_, std::move(orchestratorOptions),
        stopping);
    evalCache_ = std::make_shared<Services::EvalContextCache>(Platform::Async::SharedExecutor(), clock_);
    evalRunner_ = Services::EvalRunner::Create(
        connection_, evalCache_, *config_, std::make_shared<const Core::Eval::EvalService>(paths_, clock_),
        loggers_->CreateLogger(Services::EvalRunner::LogCategory), Platform::Async::SharedExecutor(), clock_,
        AuthenticatedClients(tokens_, clock_), stopping);
}

boost::asio::awaitable<void> Daemon::StopAsync() {
    // The agents go first, while the connection and the bridge still stand; the name lock stays
    // held until they are gone, so a daemon of the same name started meanwhile cannot take their
    // worktrees for orphans.
    host_.Lifetime().StopApplication();
    if (orchestrator_) {
        try {
            co_await orchestrator_->DisposeAsync();
        } catch (const std::exception& e) {
            DaemonRunner::LogAgentsStopFailed(logger_, e.what());
        }
    }
    try {
        co_await connection_->DisposeAsync();
    } catch (const std::exception& e) {
        DaemonRunner::LogHubCloseFailed(logger_, e.what());
    }
    if (evalCache_) evalCache_->Dispose();
    try {
        co_await host_.StopAsync();
    } catch (const std::exception& e) {
        DaemonRunner::LogHostStopFailed(logger_, e.what());
    }
    lock_.Dispose();
}

}  // namespace Velmorant::Cli::Daemon
