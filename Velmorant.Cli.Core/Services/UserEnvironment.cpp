// The snapshot of the process's environment and its lookups.
#include "Velmorant.Cli.Core/Services/UserEnvironment.hpp"

#include <unistd.h>

#include "platform/fs/UserEnvironment.hpp"

extern char** environ;

namespace Velmorant::Cli::Core {

UserEnvironment::UserEnvironment(Variables variables, std::optional<std::string> accountHome)
    : variables_(std::move(variables)), accountHome_(std::move(accountHome)) {}

std::shared_ptr<UserEnvironment> UserEnvironment::FromProcess() {
    Variables variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // The first of a repeated name is the one getenv returns.
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    std::optional<std::string> accountHome;
    if (const auto home = Platform::Fs::TryGetPasswordDatabaseHome()) accountHome = home->string();
    return std::make_shared<UserEnvironment>(std::move(variables), std::move(accountHome));
}

std::optional<std::string> UserEnvironment::Variable(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
}

void UserEnvironment::SetVariable(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    variables_.insert_or_assign(std::move(name), std::move(value));
}

void UserEnvironment::RemoveVariable(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto found = variables_.find(name); found != variables_.end()) variables_.erase(found);
}

}  // namespace Velmorant::Cli::Core
