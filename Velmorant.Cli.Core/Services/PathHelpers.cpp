// Home, user-profile and configuration folders. Only ConfigDirectory is cached (a function-local
// static); everything else reads the environment on each call.
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

#include <unistd.h>

#include "platform/fs/UserEnvironment.hpp"
#include "platform/process/Environment.hpp"

namespace Velmorant::Cli::Core {

namespace {

std::string PasswordDatabaseHome() {
    const auto home = Platform::Fs::TryGetPasswordDatabaseHome();
    return home.has_value() ? home->string() : std::string();
}

std::string ComputeHomeDirectory() {
    auto home = Platform::Process::GetEnvironment("HOME");
    if (home && home->starts_with('/')) {
        return std::move(*home);
    }
    return PathHelpers::UserProfileDirectory();
}

const std::string& FixedConfigDirectory() {
    static const std::string directory = [] {
        if (auto overridden = Platform::Process::GetEnvironment("VELMORANT_CONFIG_DIR")) {
            return std::move(*overridden);
        }
        return PathHelpers::Combine(PathHelpers::Combine(ComputeHomeDirectory(), ".config"), "velmorant");
    }();
    return directory;
}

}  // namespace

std::string PathHelpers::HomeDirectory() {
    // Any use of the class fixes the configuration folder, so a later change of HOME cannot move it.
    FixedConfigDirectory();
    return ComputeHomeDirectory();
}

const std::string& PathHelpers::ConfigDirectory() { return FixedConfigDirectory(); }

std::string PathHelpers::UserProfileDirectory() {
    auto home = Platform::Process::GetEnvironment("HOME");
    std::string folder = home && !home->empty() ? std::move(*home) : PasswordDatabaseHome();
    if (folder.empty() || access(folder.c_str(), R_OK) != 0) {
        return {};
    }
    return folder;
}

std::string PathHelpers::Combine(std::string_view first, std::string_view second) {
    if (second.empty()) {
        return std::string(first);
    }
    if (first.empty() || second.front() == '/') {
        return std::string(second);
    }
    std::string joined(first);
    if (joined.back() != '/') {
        joined.push_back('/');
    }
    joined.append(second);
    return joined;
}

}  // namespace Velmorant::Cli::Core
