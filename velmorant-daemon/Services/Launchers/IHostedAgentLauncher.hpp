// The contract of one vendor's agent program: prepare a fresh worktree for it, build its argument
// list, remove its leftovers at clean-up. Implementations keep no state between calls, so every
// member may be called from any thread; Prepare and Cleanup block on the file system and must run
// off the shared pool's threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"

#include "velmorant-daemon/Services/Launchers/AgentLeftovers.hpp"
#include "velmorant-daemon/Services/Launchers/LaunchArgs.hpp"
#include "velmorant-daemon/Services/Launchers/LauncherContext.hpp"

namespace Velmorant::Cli::Daemon::Services {

class IHostedAgentLauncher {
public:
    virtual ~IHostedAgentLauncher() = default;

    // One of Vendors::Known; unique among the launchers.
    virtual std::string_view Vendor() const = 0;
    // The launcher's own reason for refusing every launch of this kind, or none when it supports it.
    virtual std::optional<std::string> RefusalFor(Core::LaunchKind kind) const = 0;
    // The agent program's command, read from the configuration on every use.
    virtual std::string CliPath() const = 0;
    // Soft failures are logged by the launcher; only a LaunchRefusedException leaves it.
    virtual void Prepare(const LauncherContext& context) = 0;
    // No side effects, reads nothing from disk.
    virtual LaunchArgs BuildArgs(const LauncherContext& context) const = 0;
    // Once per agent at its clean-up, with the record's id, worktree folder and tool-server file
    // (the record itself holds the process and more than a launcher may touch). Never throws; logs
    // its own failures.
    virtual void Cleanup(const AgentLeftovers& agent) = 0;
};

}  // namespace Velmorant::Cli::Daemon::Services
