// The user's home folder, the platform's user-profile folder and the tool's configuration folder.
// Safe from any thread: ConfigDirectory is fixed once under the static-initialisation guarantee.
#pragma once

#include <string>
#include <string_view>

namespace Velmorant::Cli::Core {

class PathHelpers {
public:
    PathHelpers() = delete;

    // HOME when it is an absolute path, else the user-profile folder. Read afresh on every call.
    static std::string HomeDirectory();

    // VELMORANT_CONFIG_DIR whenever it is set (an empty value included), else
    // <home>/.config/velmorant. Fixed at the first use of this class for the life of the process.
    static const std::string& ConfigDirectory();

    // HOME when non-empty, else the effective user's home from the password database; the empty
    // text when that folder cannot be read. Read afresh on every call.
    static std::string UserProfileDirectory();

    // Joins two path pieces with one "/": an empty first piece yields the second, an empty second
    // the first, and a second piece starting with "/" replaces the first.
    static std::string Combine(std::string_view first, std::string_view second);
};

}  // namespace Velmorant::Cli::Core
