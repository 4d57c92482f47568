// Recognising the server's rejection of the daemon name. Stateless.
#pragma once

#include <exception>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services {

inline constexpr std::string_view NameInUsePrefix = "DAEMON_NAME_IN_USE";

// True for a hub error (a failed server invocation) whose text starts with "DAEMON_NAME_IN_USE".
bool IsNameInUse(const std::exception_ptr& error) noexcept;

}  // namespace Velmorant::Cli::Daemon::Services
