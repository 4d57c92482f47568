// The process's environment variables. Safe from any thread as long as nobody changes the
// environment at the same moment (setenv and getenv are not synchronised by the C library).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform::Process {

// The variable's value (possibly empty), or none when it is not set.
std::optional<std::string> GetEnvironment(std::string_view name);

}  // namespace Platform::Process
