// The one error with which a launcher's preparation refuses a launch; its message is the reason
// the launch fails with. Immutable; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace Velmorant::Cli::Daemon::Services {

class CodexHooksNotInstalledException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Velmorant::Cli::Daemon::Services
