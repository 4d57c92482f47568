// Folders of the claude agent, fixed from the home folder at first use.
// Safe from any thread (function-local static).
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

namespace Velmorant::Cli::Core {

namespace {

struct Folders {
    std::string Claude;
    std::string Projects;
    std::string Plans;
    std::string Settings;
};

const Folders& Fixed() {
    static const Folders folders = [] {
        Folders f;
        f.Claude = PathHelpers::Combine(PathHelpers::HomeDirectory(), ".claude");
        f.Projects = PathHelpers::Combine(f.Claude, "projects");
        f.Plans = PathHelpers::Combine(f.Claude, "plans");
        f.Settings = PathHelpers::Combine(f.Claude, "settings.json");
        return f;
    }();
    return folders;
}

}  // namespace

const std::string& ClaudePaths::ClaudeDir() { return Fixed().Claude; }
const std::string& ClaudePaths::ProjectsDir() { return Fixed().Projects; }
const std::string& ClaudePaths::PlansDir() { return Fixed().Plans; }
const std::string& ClaudePaths::SettingsPath() { return Fixed().Settings; }

std::string ClaudePaths::PathToHash(std::string_view path) {
    Fixed();
    std::string hash(path);
    for (char& c : hash) {
        if (c == '/' || c == '.' || c == ':') {
            c = '-';
        }
    }
    return hash;
}

std::string ClaudePaths::ProjectDir(std::string_view workingDirectory) {
    return PathHelpers::Combine(ProjectsDir(), PathToHash(workingDirectory));
}

}  // namespace Velmorant::Cli::Core
