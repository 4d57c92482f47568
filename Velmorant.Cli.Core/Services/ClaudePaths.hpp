// Folders of the claude agent under the home folder, and its per-project folder names.
// Safe from any thread: the four paths are fixed once, at the first use of this class.
#pragma once

#include <string>
#include <string_view>

namespace Velmorant::Cli::Core {

class ClaudePaths {
public:
    ClaudePaths() = delete;

    static const std::string& ClaudeDir();     // <home>/.claude
    static const std::string& ProjectsDir();   // <home>/.claude/projects
    static const std::string& PlansDir();      // <home>/.claude/plans
    static const std::string& SettingsPath();  // <home>/.claude/settings.json

    // The agent's folder name for a working folder: "/", "." and ":" become "-"; the path is
    // otherwise taken as it is (not made absolute, trimmed or lower-cased).
    static std::string PathToHash(std::string_view path);
    // ProjectsDir joined with PathToHash(workingDirectory).
    static std::string ProjectDir(std::string_view workingDirectory);
};

}  // namespace Velmorant::Cli::Core
