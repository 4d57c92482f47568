// The user's home folder, the platform's user-profile folder and the tool's configuration folder,
// read from one user environment. Safe from any thread: ConfigDirectory is fixed at construction
// and the environment guards its own variables; copies share the environment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Services/UserEnvironment.hpp"

namespace Velmorant::Cli::Core {

class PathHelpers {
public:
    // Fixes the configuration folder from the environment as it is now.
    explicit PathHelpers(std::shared_ptr<const UserEnvironment> environment);

    // HOME when it is an absolute path, else the user-profile folder. Read afresh on every call.
    std::string HomeDirectory() const;

    // VELMORANT_CONFIG_DIR whenever it is set (an empty value included), else
    // <home>/.config/velmorant. Fixed at construction for the life of this object.
    const std::string& ConfigDirectory() const { return configDirectory_; }

    // HOME when non-empty, else the effective user's home from the password database; the empty
    // text when that folder cannot be read. Read afresh on every call.
    std::string UserProfileDirectory() const;

    // The environment the folders are read from.
    const std::shared_ptr<const UserEnvironment>& Environment() const { return environment_; }

    // Joins two path pieces with one "/": an empty first piece yields the second, an empty second
    // the first, and a second piece starting with "/" replaces the first.
    static std::string Combine(std::string_view first, std::string_view second);

private:
    std::shared_ptr<const UserEnvironment> environment_;
    std::string configDirectory_;
};

}  // namespace Velmorant::Cli::Core
