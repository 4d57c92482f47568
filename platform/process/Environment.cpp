// Environment lookups through getenv; the name is copied so a view need not be terminated.
#include "platform/process/Environment.hpp"

#include <cstdlib>

namespace Platform::Process {

std::optional<std::string> GetEnvironment(std::string_view name) {
    const std::string terminated(name);
    const char* value = std::getenv(terminated.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace Platform::Process
