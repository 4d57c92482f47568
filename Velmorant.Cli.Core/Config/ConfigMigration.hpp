// Turns the configuration file's text into a version-2 configuration: reads version 2 as it is and
// migrates the first layout into one "default" profile. Stateless; safe from any thread.
#pragma once

#include <stdexcept>
#include <string_view>

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"

namespace Velmorant::Cli::Core::Config {

// The file names a layout this program cannot read without losing data: a version other than 1 or
// 2 (a newer companion's file), or a version that is not an integer. The file must not be rewritten.
class UnsupportedConfigVersionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigMigration {
public:
    ConfigMigration() = delete;

    struct MigrationResult {
        ProfileConfig Config;
        bool WasMigrated = false;    // not taken as is from a version-2 text
        bool ShouldPersist = false;  // must be written back (after a migration only)
    };

    // A version-2 configuration whose only profile is an empty "default", built anew each call.
    static ProfileConfig FreshConfig();
    static MigrationResult FreshDefault();

    // Text that is not JSON, or JSON that is not an object, gives FreshDefault(). Throws
    // Platform::Json::JsonException when the object does not fit its layout, and
    // UnsupportedConfigVersionException for a version it must not migrate.
    static MigrationResult MigrateIfNeeded(std::string_view text);
};

}  // namespace Velmorant::Cli::Core::Config
