// Where a named daemon's lock and pid files live, and how a daemon name is made file-name safe.
// Safe from any thread: DaemonsDirectory is fixed at construction.
#pragma once

#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

namespace Velmorant::Cli::Core {

class DaemonLockPaths {
public:
    // Fixes the daemons folder under the user-profile folder as `paths` reads it now.
    explicit DaemonLockPaths(const PathHelpers& paths);

    // <user-profile folder>/.config/velmorant/daemons. VELMORANT_CONFIG_DIR does not move it, so
    // daemons with different configuration folders still exclude each other by name.
    const std::string& DaemonsDirectory() const { return daemonsDirectory_; }

    // Trimmed, lower-cased, every character outside a-z 0-9 "." "_" "-" turned into "-", dashes
    // collapsed and trimmed; "daemon" when nothing is left (an empty name included).
    static std::string Sanitize(std::string_view name);

    std::string LockPath(std::string_view daemonName) const;
    std::string PidPath(std::string_view daemonName) const;

private:
    std::string daemonsDirectory_;
};

}  // namespace Velmorant::Cli::Core
