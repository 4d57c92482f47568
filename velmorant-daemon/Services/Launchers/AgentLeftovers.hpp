// What a launcher's clean-up needs of an agent record: its id, its worktree folder and the
// tool-server file made for its launch. An immutable value; safe to copy and share.
#pragma once

#include <optional>
#include <string>

namespace Velmorant::Cli::Daemon::Services {

struct AgentLeftovers {
    std::string AgentId;
    std::string WorktreePath;
    std::optional<std::string> McpConfigPath;

    bool operator==(const AgentLeftovers&) const = default;
};

}  // namespace Velmorant::Cli::Daemon::Services
