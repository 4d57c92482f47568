// Where a named daemon's lock and pid files live, and how a daemon name is made file-name safe.
// Safe from any thread: DaemonsDirectory is fixed once, at the first use of this class.
#pragma once

#include <string>
#include <string_view>

namespace Velmorant::Cli::Core {

class DaemonLockPaths {
public:
    DaemonLockPaths() = delete;

    // <user-profile folder>/.config/velmorant/daemons. VELMORANT_CONFIG_DIR does not move it, so
    // daemons with different configuration folders still exclude each other by name.
    static const std::string& DaemonsDirectory();

    // Trimmed, lower-cased, every character outside a-z 0-9 "." "_" "-" turned into "-", dashes
    // collapsed and trimmed; "daemon" when nothing is left (an empty name included).
    static std::string Sanitize(std::string_view name);

    static std::string LockPath(std::string_view daemonName);
    static std::string PidPath(std::string_view daemonName);
};

}  // namespace Velmorant::Cli::Core
