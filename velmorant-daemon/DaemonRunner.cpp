// Start-up and shutdown of the daemon; see DaemonRunner.hpp.
#include "velmorant-daemon/DaemonRunner.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Services/DaemonNameResolver.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/host/Host.hpp"
#include "platform/log/ConsoleLoggerProvider.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/Environment.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/DaemonLock.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcessFactory.hpp"
#include "velmorant-daemon/RollingFileLoggerProvider.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"
#include "velmorant-daemon/Services/Launchers/CliResolver.hpp"
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"
#include "velmorant-daemon/Services/Eval/EvalContextCache.hpp"
#include "velmorant-daemon/Services/Eval/EvalRunner.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

#include "velmorant-daemon/VersionText.hpp"

namespace Velmorant::Cli::Daemon {

namespace {

using Platform::Process::GetEnvironment;
using Services::ServerConnection;

// Each line is written whole and flushed before start-up goes on.
void ErrorLine(const std::string& line) {
    Platform::Process::WriteStandardErrorLine(line);
}

std::string LockHeldMessage(const std::string& name) {
    return "Another velmorant-daemon is already running under the name '" + name + "' on this machine. " +
           "Either stop it (`velmorant daemon stop --name " + name + "`) or start this one with a different `--name`.";
}

// The vendors whose agent program resolves to an executable, in ordinal order. Each command found
// is fixed to its absolute path now: a relative one, started later in a worktree, would otherwise
// run whatever file of that name the repository holds.
std::vector<std::string> ResolveSupportedVendors(DaemonConfig& config) {
    std::vector<std::string> vendors;
    const std::pair<std::string_view, std::string*> programs[] = {{Services::Vendors::Claude, &config.ClaudePath},
                                                                  {Services::Vendors::Codex, &config.CodexPath}};
    for (const auto& [vendor, command] : programs) {
        if (auto resolved = Services::CliResolver::Resolve(*command)) {
            *command = std::move(*resolved);
            vendors.emplace_back(vendor);
        }
    }
    std::sort(vendors.begin(), vendors.end());
    return vendors;
}

// The bearer token for the daemon's server, read (and refreshed) afresh at every use; only the
// credentials of the profile that owns that server's origin are ever sent.
boost::asio::awaitable<std::optional<std::string>> AccessTokenFor(std::string serverUrl) {
    auto tokens = co_await Core::Auth::TokenStore::GetValidTokensForServerAsync(std::move(serverUrl));
    if (tokens && tokens->AccessToken && !tokens->AccessToken->empty()) co_return *tokens->AccessToken;
    co_return std::nullopt;
}

}  // namespace

std::string DaemonRunner::ResolveDaemonVersion() {
    const std::string_view version = VELMORANT_VERSION_TEXT;
    return version.empty() ? std::string("unknown") : std::string(version);
}

boost::asio::awaitable<int> DaemonRunner::RunAsync(std::vector<std::string> arguments) {
    // Defaults, the active profile and its server.
    // Shared with the components: work of theirs still under way at shutdown may read it after
    // this frame has ended.
    const auto sharedConfig = std::make_shared<DaemonConfig>();
    DaemonConfig& config = *sharedConfig;
    co_await Core::Config::AppConfig::ResolveActiveProfileAsync(arguments);
    config.ServerUrl = Core::Config::AppConfig::ResolvedServerUrl().value_or("");

    // The daemon's own options.
    const auto options = ScanDaemonOptions(arguments);
    if (options.InvalidMaxAgents) {
        ErrorLine("Invalid --max-agents value: " + *options.InvalidMaxAgents + " (must be a positive integer)");
        co_return 1;
    }
    if (options.MaxAgents) config.MaxConcurrentAgents = *options.MaxAgents;

    // Logging to the rolling file or the console, Information and above.
    auto loggerFactory = std::make_shared<Platform::Log::LoggerFactory>(Platform::Log::LogLevel::Information);
    if (options.LogFile) {
        try {
            loggerFactory->AddProvider(std::make_shared<RollingFileLoggerProvider>(*options.LogFile));
        } catch (const std::exception& e) {
            ErrorLine("Cannot open the log file " + *options.LogFile + ": " + e.what());
            co_return 1;
        }
    } else {
        Platform::Log::ConsoleLoggerOptions console;
        console.TimestampFormat = "yyyy-MM-dd HH:mm:ss.fff ";
        loggerFactory->AddProvider(std::make_shared<Platform::Log::ConsoleLoggerProvider>(console));
    }

    // The profile's daemon settings; its maximum only while the maximum is still the default.
    std::optional<Core::Config::DaemonSettings> settings;
    if (const auto resolved = Core::Config::AppConfig::ResolvedActiveProfile(); resolved && resolved->Profile)
        settings = resolved->Profile->Daemon;
    if (settings) {
        if (config.MaxConcurrentAgents == DaemonConfig::DefaultMaxConcurrentAgents &&
            settings->MaxAgents != DaemonConfig::DefaultMaxConcurrentAgents)
            config.MaxConcurrentAgents = settings->MaxAgents;
        if (settings->ClaudePath && !settings->ClaudePath->empty()) config.ClaudePath = *settings->ClaudePath;
        if (settings->CodexPath && !settings->CodexPath->empty()) config.CodexPath = *settings->CodexPath;
    }

    // The environment has the last word.
    if (const auto value = GetEnvironment("VELMORANT_MAX_AGENTS")) {
        const auto parsed = ParseInt32(*value);
        if (!parsed || *parsed < 1)
            ErrorLine("Warning: ignoring invalid VELMORANT_MAX_AGENTS=" + *value);
        else
            config.MaxConcurrentAgents = *parsed;
    }
    if (const auto value = GetEnvironment("VELMORANT_CLAUDE_PATH"); Core::HasText(value)) config.ClaudePath = *value;
    if (const auto value = GetEnvironment("VELMORANT_CODEX_PATH"); Core::HasText(value)) config.CodexPath = *value;

    // The name and the checks.
    try {
        std::optional<std::string> configuredName;
        if (settings && settings->Name) configuredName = *settings->Name;
        config.Name = Core::DaemonNameResolver::Resolve(arguments, configuredName);
    } catch (const std::invalid_argument& e) {
        ErrorLine(e.what());
        co_return 1;
    }
    if (const auto errors = config.Validate(); !errors.empty()) {
        ErrorLine("Configuration errors:");
        for (const auto& error : errors) ErrorLine("  - " + error);
        co_return 1;
    }

    // The name lock; held until the very end of the run.
    std::optional<DaemonLock> lock;
    try {
        lock = DaemonLock::TryAcquire(config.Name);
    } catch (const std::exception& e) {
        ErrorLine(std::string("Cannot take the daemon lock: ") + e.what());
        co_return 1;
    }
    if (!lock) {
        ErrorLine(LockHeldMessage(config.Name));
        co_return 2;
    }
    config.InstanceId = lock->InstanceId();
    config.Version = ResolveDaemonVersion();

    // The host and the components it carries. The host attaches to the termination signals: one
    // that came while the configuration was read stops this run at once.
    Platform::Host::Host host({}, loggerFactory);
    const auto startupLogger = loggerFactory->CreateLogger(LogCategory);
    config.SupportedVendors = ResolveSupportedVendors(config);
    LogDaemonStarting(startupLogger, config.Name, config.ServerUrl);

    // The hub connection; a rejected name stops the application.
    auto& lifetime = host.Lifetime();
    const auto stopping = lifetime.ApplicationStopping();
    Core::Auth::TokenStore::UseLogger(loggerFactory->CreateLogger(Core::Auth::TokenStore::LogCategory));
    Services::ServerConnectionOptions connectionOptions;
    connectionOptions.AccessTokenSource = [serverUrl = config.ServerUrl] { return AccessTokenFor(serverUrl); };
    auto connection = ServerConnection::Create(sharedConfig, *loggerFactory,
                                               loggerFactory->CreateLogger(ServerConnection::LogCategory),
                                               std::move(connectionOptions));
    // The bridge starts with the host, so its URL is known before the first agent is launched.
    auto bridge = std::make_shared<Services::LocalPermissionBridge>(
        connection, loggerFactory->CreateLogger(Services::LocalPermissionBridge::LogCategory));
    host.AddHostedService(bridge);
    auto nameInUse = std::make_shared<std::atomic<bool>>(false);
    // The journal beside the name lock lists the worktrees of this name only: what a killed run of
    // the same name left is removed, never another daemon's.
    auto worktrees = std::make_shared<Services::WorktreeManager>(
        config, loggerFactory->CreateLogger(Services::WorktreeManager::LogCategory),
        Services::WorktreeManagerOptions{.JournalPath = lock->WorktreeJournalPath()});
    connection->OnNameInUse.Subscribe([nameInUse, lifetime](const std::string&) mutable {
        nameInUse->store(true);
        lifetime.StopApplication();
    });

    // Shutdown runs the same way from every point below: the hub connection closed first, the
    // host stopped, and the name lock released last, so a supervisor that restarts the daemon at
    // once never meets this run's registration still holding the name.
    std::exception_ptr failure;
    bool startFailed = false;
    std::shared_ptr<Services::AgentOrchestrator> orchestrator;
    std::shared_ptr<Services::EvalContextCache> evalCache;
    std::shared_ptr<Services::EvalRunner> evalRunner;
    try {
        // The permission bridge listens from here on.
        co_await host.StartAsync(stopping);
        // Connect and register, retrying; a stop request meanwhile ends it as a cancellation.
        co_await connection->ConnectAsync(stopping);
        // Worktrees left by an earlier run. A leftover that cannot be removed is no reason
        // to stay offline; it is logged and tried again at the next start.
        try {
            co_await worktrees->CleanupOrphanedAsync();
        } catch (const std::exception& e) {
            LogOrphanCleanupFailed(startupLogger, e.what());
        }
        // The orchestrator attaches here; until it exists, agent commands are dropped.
        // Its launchers are keyed by their exact vendor names. The evaluation runner takes over the
        // evaluation requests from the connection's defaults.
        Services::AgentOrchestrator::Launchers launchers;
        for (std::shared_ptr<Services::IHostedAgentLauncher> launcher :
             {std::shared_ptr<Services::IHostedAgentLauncher>(std::make_shared<Services::ClaudeLauncher>(
                  config, loggerFactory->CreateLogger(Services::ClaudeLauncher::LogCategory))),
              std::shared_ptr<Services::IHostedAgentLauncher>(std::make_shared<Services::CodexLauncher>(
                  config, loggerFactory->CreateLogger(Services::CodexLauncher::LogCategory)))})
            launchers.emplace(std::string(launcher->Vendor()), launcher);
        orchestrator = Services::AgentOrchestrator::Create(
            sharedConfig, connection, worktrees,
            std::make_shared<Services::RepoMatcher>(sharedConfig,
                                                    loggerFactory->CreateLogger(Services::RepoMatcher::LogCategory)),
            std::make_shared<Pty::Unix::UnixPtyProcessFactory>(), bridge, std::move(launchers), stopping,
            loggerFactory->CreateLogger(Services::AgentOrchestrator::LogCategory));
        evalCache = std::make_shared<Services::EvalContextCache>(Platform::Async::SharedExecutor());
        evalRunner = Services::EvalRunner::Create(connection, evalCache, config, stopping,
                                                  loggerFactory->CreateLogger(Services::EvalRunner::LogCategory),
                                                  Platform::Async::SharedExecutor());
        // Runs until a termination request or the server's rejection of the name.
        co_await host.WaitForShutdownAsync();
    } catch (const Platform::Async::OperationCancelledException&) {
        // A termination request during the first connection: an ordinary stop.
    } catch (...) {
        if (!nameInUse->load()) {
            failure = std::current_exception();
            startFailed = !stopping.IsCancellationRequested();
        }
    }

    // The agents go first, while the connection and the bridge still stand; the name lock stays
    // held until they are gone, so a daemon of the same name started meanwhile cannot take their
    // worktrees for orphans.
    lifetime.StopApplication();
    if (orchestrator) {
        try {
            co_await orchestrator->DisposeAsync();
        } catch (const std::exception& e) {
            LogAgentsStopFailed(startupLogger, e.what());
        }
    }
    try {
        co_await connection->DisposeAsync();
    } catch (const std::exception& e) {
        LogHubCloseFailed(startupLogger, e.what());
    }
    if (evalCache) evalCache->Dispose();
    try {
        co_await host.StopAsync();
    } catch (const std::exception& e) {
        LogHostStopFailed(startupLogger, e.what());
    }
    lock->Dispose();

    if (nameInUse->load()) co_return 3;
    if (failure) {
        if (startFailed) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                ErrorLine(std::string("velmorant-daemon failed to start: ") + e.what());
            }
            co_return 1;
        }
        std::rethrow_exception(failure);
    }
    co_return 0;
}

}  // namespace Velmorant::Cli::Daemon
