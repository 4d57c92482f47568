// Daemon name resolution. Reads the environment, the password database and the host name on each
// call; holds no state. Safe from any thread.
#include "Velmorant.Cli.Core/Services/DaemonNameResolver.hpp"

#include <stdexcept>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/fs/UserEnvironment.hpp"
#include "platform/process/Environment.hpp"

namespace Velmorant::Cli::Core {

namespace {

std::string ShortMachineName() {
    std::string name = Platform::Fs::MachineName();
    if (const auto dot = name.find('.'); dot != std::string::npos) {
        name.resize(dot);
    }
    return name;
}

}  // namespace

std::string DaemonNameResolver::Resolve(std::span<const std::string> args,
                                        const std::optional<std::string>& configuredName) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--name") {
            continue;
        }
        if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1].front() != '-') {
            return args[i + 1];
        }
        const std::string shown = i + 1 < args.size() ? "'" + args[i + 1] + "'" : "<end of args>";
        throw std::invalid_argument("--name requires a value (got " + shown +
                                    "). Pass a value (e.g. --name laptop) or omit the flag entirely.");
    }
    if (auto fromEnvironment = Platform::Process::GetEnvironment("VELMORANT_DAEMON_NAME");
        fromEnvironment && !fromEnvironment->empty()) {
        return *fromEnvironment;
    }
    if (configuredName.has_value() && !configuredName->empty()) {
        return *configuredName;
    }
    if (const auto login = Platform::Fs::TryGetEffectiveUserName(); login.has_value() && !login->empty()) {
        return UnicodeText::ToLowerInvariant(*login);
    }
    if (const std::string host = ShortMachineName(); !host.empty()) {
        return UnicodeText::ToLowerInvariant(host);
    }
    return "daemon";
}

}  // namespace Velmorant::Cli::Core
