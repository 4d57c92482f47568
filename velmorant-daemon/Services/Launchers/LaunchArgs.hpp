// What a launcher's BuildArgs gives: the agent program's argument list and the tool-server
// configuration file its clean-up deletes. An immutable value; safe to copy and share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velmorant::Cli::Daemon::Services {

struct LaunchArgs {
    // One element per argument, in order; nothing is quoted.
    std::vector<std::string> Args;
    // Only a claude review launch has one.
    std::optional<std::string> McpConfigPath;

    bool operator==(const LaunchArgs&) const = default;
};

}  // namespace Velmorant::Cli::Daemon::Services
