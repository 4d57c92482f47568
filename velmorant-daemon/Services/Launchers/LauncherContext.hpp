// The inputs of one launch as a launcher sees them, filled by the orchestrator.
// An immutable value; safe to copy and share between threads.
#pragma once

#include <optional>
#include <string>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "Velmorant.Cli.Core/Commands/ReviewLaunchBuilder.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeInfo.hpp"

namespace Velmorant::Cli::Daemon::Services {

struct LauncherContext {
    std::string AgentId;
    // The repository folder exactly as the launch named it.
    std::string SourceRepoPath;
    WorktreeInfo Worktree;
    Core::Text Prompt;
    Core::Text Model;
    Core::Text Effort;
    // Tools the agent may use without asking; compared by identity.
    Core::List<Core::Text> Tools;
    bool IsReview = false;
    std::optional<Core::ReviewLaunchInfo> Review;
    std::optional<Core::Commands::ReviewLaunchBuilder::ReviewLaunch> ReviewLaunch;

    bool operator==(const LauncherContext&) const = default;
};

}  // namespace Velmorant::Cli::Daemon::Services
