// Test helpers: the temporary folder of tests/support, a user environment of the test's own, and
// setters of the process environment for the code that reads it directly (not for concurrent use).
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "Velmorant.Cli.Core/Services/UserEnvironment.hpp"
#include "support/TempFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace Velmorant::Tests {

using Support::ReadWholeFile;
using Support::TempFolder;
using Support::WorkingDirectoryScope;
using Support::WriteWholeFile;

inline void SetEnv(const char* name, const std::string& value) { ASSERT_EQ(setenv(name, value.c_str(), 1), 0); }
inline void UnsetEnv(const char* name) { ASSERT_EQ(unsetenv(name), 0); }

inline passwd* OwnPasswordEntry() { return getpwuid(geteuid()); }

// An environment with HOME at `home` and no other variable; the account's home is the real one.
inline std::shared_ptr<Cli::Core::UserEnvironment> EnvironmentAt(const std::string& home) {
    const passwd* entry = OwnPasswordEntry();
    return std::make_shared<Cli::Core::UserEnvironment>(
        Cli::Core::UserEnvironment::Variables{{"HOME", home}},
        entry != nullptr ? std::optional<std::string>(entry->pw_dir) : std::nullopt);
}

}  // namespace Velmorant::Tests
