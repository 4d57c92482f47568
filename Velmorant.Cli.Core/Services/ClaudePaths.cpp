// Folders of the claude agent, fixed from the home folder at construction.
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"

namespace Velmorant::Cli::Core {

ClaudePaths::ClaudePaths(const PathHelpers& paths)
    : claude_(PathHelpers::Combine(paths.HomeDirectory(), ".claude")),
      projects_(PathHelpers::Combine(claude_, "projects")),
      plans_(PathHelpers::Combine(claude_, "plans")),
      settings_(PathHelpers::Combine(claude_, "settings.json")) {}

std::string ClaudePaths::PathToHash(std::string_view path) {
    std::string hash(path);
    for (char& c : hash) {
        if (c == '/' || c == '.' || c == ':') {
            c = '-';
        }
    }
    return hash;
}

std::string ClaudePaths::ProjectDir(std::string_view workingDirectory) const {
    return PathHelpers::Combine(ProjectsDir(), PathToHash(workingDirectory));
}

}  // namespace Velmorant::Cli::Core
