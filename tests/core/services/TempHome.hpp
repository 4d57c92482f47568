// Test helpers: the temporary folder of tests/support, and environment setters.
// One test process at a time owns its environment; not for concurrent use.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/TempFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Velmorant::Tests {

using Support::ReadWholeFile;
using Support::TempFolder;
using Support::WorkingDirectoryScope;
using Support::WriteWholeFile;

inline void SetEnv(const char* name, const std::string& value) { ASSERT_EQ(setenv(name, value.c_str(), 1), 0); }
inline void UnsetEnv(const char* name) { ASSERT_EQ(unsetenv(name), 0); }

inline passwd* OwnPasswordEntry() { return getpwuid(geteuid()); }

}  // namespace Velmorant::Tests
