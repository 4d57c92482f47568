// Whether a command names an executable file, looked up on PATH without the current folder.
// Stateless; reads PATH and the file system on each call, so safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services {

class CliResolver {
public:
    CliResolver() = delete;

    // A command starting with "/" is tested as it stands; any other (with or without "/") is joined
    // to each non-empty folder of PATH in order. No extension is added, the current folder is never
    // searched, and a blank command or an absent or empty PATH gives false. Never throws.
    static bool Exists(std::string_view command);

    // The absolute path Exists found for the command, made absolute against the current folder when
    // the PATH folder itself was relative; none when Exists is false. Never throws.
    static std::optional<std::string> Resolve(std::string_view command);

    // A file (not a folder) at the path, links followed, with any of the three execute bits set,
    // whichever user the daemon runs as. Any error gives false.
    static bool IsExecutable(const std::string& path);
};

}  // namespace Velmorant::Cli::Daemon::Services
