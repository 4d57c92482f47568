// Home, user-profile and configuration folders. Only ConfigDirectory is fixed; everything else
// reads the environment on each call.
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

#include <unistd.h>

namespace Velmorant::Cli::Core {

namespace {

std::string ConfigDirectoryOf(const UserEnvironment& environment, const std::string& home) {
    if (auto overridden = environment.Variable("VELMORANT_CONFIG_DIR")) return std::move(*overridden);
    return PathHelpers::Combine(PathHelpers::Combine(home, ".config"), "velmorant");
}

}  // namespace

PathHelpers::PathHelpers(std::shared_ptr<const UserEnvironment> environment)
    : environment_(std::move(environment)), configDirectory_(ConfigDirectoryOf(*environment_, HomeDirectory())) {}

std::string PathHelpers::HomeDirectory() const {
    auto home = environment_->Variable("HOME");
    if (home && home->starts_with('/')) return std::move(*home);
    return UserProfileDirectory();
}

std::string PathHelpers::UserProfileDirectory() const {
    auto home = environment_->Variable("HOME");
    std::string folder = home && !home->empty() ? std::move(*home) : environment_->AccountHome().value_or("");
    if (folder.empty() || access(folder.c_str(), R_OK) != 0) return {};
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
