// The daemon's effective configuration, filled once during start-up and read by every component
// afterwards. Not synchronised: written only before the components exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"

namespace Velmorant::Cli::Daemon {

class DaemonConfig {
public:
    static constexpr std::int32_t DefaultMaxConcurrentAgents = 5;

    // WorktreeRoot empty; the other one puts it under the user-profile folder `paths` reads now.
    DaemonConfig();
    explicit DaemonConfig(const Core::PathHelpers& paths);

    std::string Name;
    std::string ServerUrl;
    // Repository path patterns; empty allows every repository.
    std::vector<std::string> AllowedRepos;
    std::int32_t MaxConcurrentAgents = DefaultMaxConcurrentAgents;
    std::optional<std::string> InstanceId;
    std::optional<std::string> Version;
    std::optional<std::vector<std::string>> SupportedVendors;
    std::string WorktreeRoot;  // <user profile folder>/.tessarine/worktrees
    std::string ClaudePath{Services::Vendors::Claude};
    std::string CodexPath{Services::Vendors::Codex};
    std::string VelmorantPath = "velmorant";

    // The configuration errors in a fixed order; empty when valid.
    std::vector<std::string> Validate() const;

    // True when no pattern is set or one matches: "<dir>/*" matches <dir> and everything below it,
    // any other pattern only the same path; letter case ignored, no normalisation.
    bool IsRepoAllowed(std::string_view path) const;
};

// A 32-bit integer with optional surrounding white space and a leading sign; empty otherwise.
std::optional<std::int32_t> ParseInt32(std::string_view text);

// What the daemon itself reads from the command line: "--log-file <path>" and
// "--max-agents <n>" as whole arguments followed by their values; the last repeat wins.
struct DaemonOptions {
    std::optional<std::string> LogFile;
    std::optional<std::int32_t> MaxAgents;
    // The value of a --max-agents that is not a positive integer (the run must end with 1).
    std::optional<std::string> InvalidMaxAgents;
};
DaemonOptions ScanDaemonOptions(const std::vector<std::string>& arguments);

}  // namespace Velmorant::Cli::Daemon
