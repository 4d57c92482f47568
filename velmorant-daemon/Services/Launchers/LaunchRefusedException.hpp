// The one error with which a launcher refuses a launch; its message is the launcher's own reason,
// which the launch fails with word for word. Immutable; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace Velmorant::Cli::Daemon::Services {

class LaunchRefusedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Velmorant::Cli::Daemon::Services
