// Looks a program up on PATH the way the process layer starts it.
// Stateless; reads the environment and the file system on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace Platform::Process {

// The first PATH entry holding name as an executable regular file (an empty entry is the current
// folder; without PATH the C library's default search path). A name with a "/" is checked as it
// stands. Empty when nothing is found.
std::optional<std::filesystem::path> FindExecutable(std::string_view name);

}  // namespace Platform::Process
