// Facts about the user and machine the process runs as: the password database's home, temporary
// folder, login and host name. Stateless; every call reads afresh (environment, password database).
// Safe from any thread as long as nobody changes the environment at the same moment. The tool's own
// home-folder rule, which reads HOME first, is PathHelpers' in the core.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Platform::Fs {

// The effective user's home folder as the password database records it.
std::optional<std::filesystem::path> TryGetPasswordDatabaseHome();

// TMPDIR when set and not empty, else "/tmp"; never with a trailing separator.
std::filesystem::path TemporaryDirectory();

// The effective user's login name from the password database; empty when it has no entry.
std::optional<std::string> TryGetEffectiveUserName();

// The machine's host name as the kernel reports it (may contain dots).
std::string MachineName();

}  // namespace Platform::Fs
