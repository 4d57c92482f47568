// The codex launcher's refusal when its hooks cannot be installed: a launch refusal like any other,
// its own type kept for the launcher's tests. Immutable; safe to share between threads.
#pragma once

#include "velmorant-daemon/Services/Launchers/LaunchRefusedException.hpp"

namespace Velmorant::Cli::Daemon::Services {

class CodexHooksNotInstalledException : public LaunchRefusedException {
public:
    using LaunchRefusedException::LaunchRefusedException;
};

}  // namespace Velmorant::Cli::Daemon::Services
