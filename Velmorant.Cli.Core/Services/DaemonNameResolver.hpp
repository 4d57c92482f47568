// Chooses the daemon's name: "--name", VELMORANT_DAEMON_NAME, the profile's setting, the login
// name, the host name, "daemon". Stateless; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace Velmorant::Cli::Core {

class DaemonNameResolver {
public:
    DaemonNameResolver() = delete;

    // args are the program's arguments after its name. Never empty. Throws std::invalid_argument
    // when the first "--name" has no usable value.
    static std::string Resolve(std::span<const std::string> args, const std::optional<std::string>& configuredName);
};

}  // namespace Velmorant::Cli::Core
