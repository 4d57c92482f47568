// Daemon name resolution. Reads the environment, the password database and the host name on each
// call; holds no state. Safe from any thread.
#include "Velmorant.Cli.Core/DaemonNameResolver.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Velmorant.Cli.Core/UnicodeText.hpp"

namespace Velmorant::Cli::Core {

namespace {

std::string LoginName() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_name == nullptr) {
            return {};
        }
        return result->pw_name;
    }
}

std::string ShortHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
        return {};
    }
    std::string name(buffer);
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
    if (const char* fromEnvironment = std::getenv("VELMORANT_DAEMON_NAME");
        fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        return fromEnvironment;
    }
    if (configuredName.has_value() && !configuredName->empty()) {
        return *configuredName;
    }
    if (const std::string login = LoginName(); !login.empty()) {
        return UnicodeText::ToLowerInvariant(login);
    }
    if (const std::string host = ShortHostName(); !host.empty()) {
        return UnicodeText::ToLowerInvariant(host);
    }
    return "daemon";
}

}  // namespace Velmorant::Cli::Core
