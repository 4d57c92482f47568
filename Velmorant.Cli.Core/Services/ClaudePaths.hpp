// Folders of the claude agent under the home folder, and its per-project folder names.
// Safe from any thread: the four paths are fixed at construction.
#pragma once

#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

namespace Velmorant::Cli::Core {

class ClaudePaths {
public:
    // Fixes the folders under the home folder as `paths` reads it now.
    explicit ClaudePaths(const PathHelpers& paths);

    const std::string& ClaudeDir() const { return claude_; }       // <home>/.claude
    const std::string& ProjectsDir() const { return projects_; }   // <home>/.claude/projects
    const std::string& PlansDir() const { return plans_; }         // <home>/.claude/plans
    const std::string& SettingsPath() const { return settings_; }  // <home>/.claude/settings.json

    // The agent's folder name for a working folder: "/", "." and ":" become "-"; the path is
    // otherwise taken as it is (not made absolute, trimmed or lower-cased).
    static std::string PathToHash(std::string_view path);
    // ProjectsDir joined with PathToHash(workingDirectory).
    std::string ProjectDir(std::string_view workingDirectory) const;

private:
    std::string claude_;
    std::string projects_;
    std::string plans_;
    std::string settings_;
};

}  // namespace Velmorant::Cli::Core
