// The codex agent program's launcher: overlays the repository's .codex folder, refuses the launch
// without the product's hooks, pre-trusts the worktree; builds the fixed argument list. No state of
// its own; Prepare blocks on the file system, so call it off the shared pool's threads.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/fs/DirectoryHandle.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Launchers/IHostedAgentLauncher.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"

namespace Velmorant::Cli::Daemon::Services {

class CodexLauncher final : public IHostedAgentLauncher {
public:
    // Also the category of CodexConfigWriter's warnings, which log through this launcher's logger.
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.CodexLauncher";
    static constexpr std::array<std::string_view, 3> RequiredHookEvents{"SessionStart", "Stop", "PermissionRequest"};
    static constexpr std::string_view HooksNotInstalledMessage =
        "Codex hooks not installed. Run `velmorant plugin install --codex` (user scope) or "
        "`velmorant plugin install --codex --project` (project scope) and try again.";
    static constexpr std::string_view ReviewNotSupportedMessage = "PR review for Codex is not yet supported";

    // The configuration must outlive the launcher; the home folder is read from `paths` afresh at
    // every use.
    CodexLauncher(const DaemonConfig& config, Core::PathHelpers paths, Platform::Log::Logger logger);

    std::string_view Vendor() const override { return Vendors::Codex; }
    std::optional<std::string> RefusalFor(Core::LaunchKind kind) const override;
    std::string CliPath() const override { return config_.CodexPath; }
    // Throws CodexHooksNotInstalledException (a LaunchRefusedException) and nothing else.
    void Prepare(const LauncherContext& context) override;
    LaunchArgs BuildArgs(const LauncherContext& context) const override;
    void Cleanup(const AgentLeftovers& agent) override;

    // Whether the hooks file at path registers the product's hook for every required event; never throws.
    static bool HooksInstalledIn(const std::string& path);
    // The same for the file at name inside the worktree, read through its handle (a link is no file).
    static bool HooksInstalledIn(const Platform::Fs::DirectoryHandle& worktree, const std::string& name);
    // An effort reaches "-c model_reasoning_effort=..." only as a plain word, so it cannot carry
    // other settings into the configuration override.
    static bool IsPlainEffort(std::string_view effort);

    static constexpr Platform::Log::LogDefinition<std::string_view> LogOverlayFailed{
        "LogOverlayFailed", Platform::Log::LogLevel::Warning,
        "Failed to overlay .codex settings for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogTrustFailed{
        "LogTrustFailed", Platform::Log::LogLevel::Warning,
        "Failed to pre-trust worktree for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<int, std::string_view> LogToolsIgnoredForCodex{
        "LogToolsIgnoredForCodex", Platform::Log::LogLevel::Debug,
        "Tools array of length {Count} ignored for vendor=codex (no allowlist concept) — agent {AgentId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogEffortRejected{
        "LogEffortRejected", Platform::Log::LogLevel::Warning,
        "Effort for agent {AgentId} left out: only letters, digits, '_' and '-' may reach codex's configuration"};

private:
    const DaemonConfig& config_;
    Core::PathHelpers paths_;
    Platform::Log::Logger logger_;
};

}  // namespace Velmorant::Cli::Daemon::Services
