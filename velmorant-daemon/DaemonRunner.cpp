// Start-up and shutdown of the daemon; see DaemonRunner.hpp.
#include "velmorant-daemon/DaemonRunner.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"
#include "Velmorant.Cli.Core/Services/DaemonNameResolver.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/log/ConsoleLoggerProvider.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/Environment.hpp"
#include "velmorant-daemon/Daemon.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/DaemonLock.hpp"
#include "velmorant-daemon/RollingFileLoggerProvider.hpp"
#include "velmorant-daemon/Services/Launchers/CliResolver.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"

#include "velmorant-daemon/VersionText.hpp"

namespace Velmorant::Cli::Daemon {

namespace {

using Platform::Process::GetEnvironment;

// Each line is written whole and flushed before start-up goes on.
void ErrorLine(const std::string& line) { Platform::Process::WriteStandardErrorLine(line); }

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

// What the resolution hands to the run.
struct ResolvedRun {
    // Shared with the components: work of theirs still under way at shutdown may read it after
    // the run has ended.
    std::shared_ptr<DaemonConfig> Config;
    std::shared_ptr<Platform::Log::LoggerFactory> Loggers;
    // The user's folders, from the process's environment as it was at start-up.
    Core::PathHelpers Paths;
    // The configuration file, with the outcome of the profile resolution.
    std::shared_ptr<const Core::Config::AppConfig> AppConfig;
};

// The configuration from the options, the active profile and the environment, with the logging
// it asks for; an exit code when the run cannot go on (said on standard error).
boost::asio::awaitable<std::variant<ResolvedRun, int>> ResolveConfigurationAsync(std::vector<std::string> arguments) {
    // Defaults, the active profile and its server.
    const Core::PathHelpers paths(Core::UserEnvironment::FromProcess());
    const auto sharedConfig = std::make_shared<DaemonConfig>(paths);
    DaemonConfig& config = *sharedConfig;
    const auto appConfig = std::make_shared<Core::Config::AppConfig>(paths);
    co_await appConfig->ResolveActiveProfileAsync(arguments);
    config.ServerUrl = appConfig->ResolvedServerUrl().value_or("");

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
    if (const auto resolved = appConfig->ResolvedActiveProfile(); resolved && resolved->Profile)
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
    co_return ResolvedRun{sharedConfig, loggerFactory, paths, appConfig};
}

}  // namespace

std::string DaemonRunner::ResolveDaemonVersion() {
    const std::string_view version = VELMORANT_VERSION_TEXT;
    return version.empty() ? std::string("unknown") : std::string(version);
}

boost::asio::awaitable<int> DaemonRunner::RunAsync(std::vector<std::string> arguments) {
    auto resolution = co_await ResolveConfigurationAsync(std::move(arguments));
    if (const int* code = std::get_if<int>(&resolution)) co_return *code;
    const ResolvedRun run = std::get<ResolvedRun>(std::move(resolution));
    DaemonConfig& config = *run.Config;

    // The name lock; held until the very end of the run.
    std::optional<DaemonLock> lock;
    try {
        lock = DaemonLock::TryAcquire(Core::DaemonLockPaths(run.Paths), config.Name);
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
    config.SupportedVendors = ResolveSupportedVendors(config);
    LogDaemonStarting(run.Loggers->CreateLogger(LogCategory), config.Name, config.ServerUrl);

    Daemon daemon(run.Config, run.Loggers, run.Paths, run.AppConfig, *lock);
    co_return co_await daemon.RunAsync();
}

}  // namespace Velmorant::Cli::Daemon
