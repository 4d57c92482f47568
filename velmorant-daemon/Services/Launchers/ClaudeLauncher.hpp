// The claude agent program's launcher: overlays the repository's .claude folder, links the session
// folder, copies the user's tool servers, pre-trusts the worktree and merges allowed tools; builds
// the normal and review argument lists; at clean-up removes the link and the worktree's trust entry.
// No state of its own; one process-wide lock serialises every edit of ~/.claude.json. Prepare and
// Cleanup block on the file system: call them off the pool.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/fs/DirectoryHandle.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Launchers/IHostedAgentLauncher.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"

namespace Velmorant::Cli::Daemon::Services {

class ClaudeLauncher final : public IHostedAgentLauncher {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.ClaudeLauncher";

    // The configuration must outlive the launcher. The agent's folders under the home folder are
    // fixed from `paths` now; ~/.claude.json is found afresh at every use.
    ClaudeLauncher(const DaemonConfig& config, Core::PathHelpers paths, Platform::Log::Logger logger);

    std::string_view Vendor() const override { return Vendors::Claude; }
    std::optional<std::string> RefusalFor(Core::LaunchKind) const override { return std::nullopt; }
    std::string CliPath() const override { return config_.ClaudePath; }
    void Prepare(const LauncherContext& context) override;
    LaunchArgs BuildArgs(const LauncherContext& context) const override;
    void Cleanup(const AgentLeftovers& agent) override;

    // The steps of Prepare and Cleanup; each throws on failure. Files inside the worktree are
    // reached only through its handle (AgentConfigFile's worktree rules); the home folder's by path.
    void SymlinkClaudeProjectDir(const std::string& source, const std::string& worktree) const;
    void RemoveClaudeProjectSymlink(const std::string& worktree) const;
    void WriteMcpConfig(const std::string& source, const Platform::Fs::DirectoryHandle& worktree) const;
    // The worktree's entry in ~/.claude.json is keyed by the handle's path.
    void TrustWorktreeInClaudeConfig(const Platform::Fs::DirectoryHandle& worktree) const;
    void RemoveWorktreeTrust(const std::string& worktree) const;
    static std::vector<std::string> ReadMcpJsonServerNames(const Platform::Fs::DirectoryHandle& worktree);
    static void MergeToolPermissions(const Platform::Fs::DirectoryHandle& worktree,
                                     const std::vector<std::string>& tools);

    // Members of a user tool server that never reach a worktree's .mcp.json: both carry
    // credentials, and the agent may commit that file.
    static constexpr std::string_view StrippedServerMembers[] = {"env", "headers"};

    static constexpr Platform::Log::LogDefinition<std::string_view> LogOverlayFailed{
        "LogOverlayFailed", Platform::Log::LogLevel::Warning,
        "Failed to overlay .claude settings for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogMcpConfigFailed{
        "LogMcpConfigFailed", Platform::Log::LogLevel::Warning,
        "Failed to write .mcp.json for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogTrustWorktreeFailed{
        "LogTrustWorktreeFailed", Platform::Log::LogLevel::Warning,
        "Failed to pre-trust worktree for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogToolPermissionsFailed{
        "LogToolPermissionsFailed", Platform::Log::LogLevel::Warning,
        "Failed to merge tool permissions for agent {AgentId} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleanupSymlinkFailed{
        "LogCleanupSymlinkFailed", Platform::Log::LogLevel::Warning,
        "Failed to remove claude project symlink for agent {AgentId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleanupMcpConfigFailed{
        "LogCleanupMcpConfigFailed", Platform::Log::LogLevel::Warning,
        "Failed to remove mcp config for agent {AgentId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleanupTrustFailed{
        "LogCleanupTrustFailed", Platform::Log::LogLevel::Warning,
        "Failed to remove worktree trust entry for agent {AgentId}"};

private:
    std::string UserConfigPath() const;

    const DaemonConfig& config_;
    Core::PathHelpers paths_;
    Core::ClaudePaths claudePaths_;
    Platform::Log::Logger logger_;
};

}  // namespace Velmorant::Cli::Daemon::Services
