// What a child process is started with: program, arguments, folder, environment, standard streams.
// A plain value; copy it freely.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Process {

enum class StdioMode {
    Inherit,  // the daemon's own descriptor
    Null,     // /dev/null
    Pipe,     // a pipe whose other end the parent reads or writes
};

struct ProcessStartInfo {
    // A bare name is looked up on the daemon's PATH (not on a PATH set below); a name with a "/" is
    // used as it stands. Never run through a shell.
    std::string Program{};
    // The arguments after the program name; the child's argv[0] is Program.
    std::vector<std::string> Arguments{};
    // Empty: the daemon's current folder.
    std::filesystem::path WorkingDirectory{};
    // Changes over the daemon's environment: removals first, then these set (replacing).
    std::vector<std::pair<std::string, std::string>> SetEnvironment{};
    std::vector<std::string> RemoveEnvironment{};

    StdioMode StandardInput = StdioMode::Null;
    StdioMode StandardOutput = StdioMode::Inherit;
    StdioMode StandardError = StdioMode::Inherit;
};

}  // namespace Platform::Process
