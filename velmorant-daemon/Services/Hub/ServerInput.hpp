// The one check of what the server sends before any of it becomes a path, a program argument or an
// environment value. A NUL is cut off by every system call, so a check would see one path and a
// later removal another; a relative path would be read against whatever folder the daemon is in.
// Stateless and pure: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"

namespace Velmorant::Cli::Daemon::Services::ServerInput {

// The path with "." and ".." segments, repeated and final "/" folded lexically (no file-system call);
// none when it holds a NUL or is not absolute.
std::optional<std::string> NormalizeAbsolutePath(std::string_view path);

// Why the launch cannot go on, naming the command's member on the wire; none when every member
// that reaches a path, an argument or the environment is usable. The repository path is replaced by
// its normalised form, so every later check and removal sees the same folder. An empty or absent
// repository path is left to the launch's own "does not exist" check.
std::optional<std::string> CheckLaunch(Core::LaunchAgentCommand& command);

// Whether a model name can stand as the value of the agent program's model option: letters, digits
// and "._:[]/-", not starting with "-" (it would be read as another option).
bool IsUsableModel(std::string_view model);

// True when the text holds a NUL.
bool HoldsNul(std::string_view text);

}  // namespace Velmorant::Cli::Daemon::Services::ServerInput
