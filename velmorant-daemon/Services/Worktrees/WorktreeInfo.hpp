// The working copy one agent runs in: a git worktree on its own branch, or a standalone snapshot.
// An immutable value; safe to copy and share between threads.
#pragma once

#include <optional>
#include <string>

namespace Velmorant::Cli::Daemon::Services {

struct WorktreeInfo {
    std::string Path;
    // "tessarine/<name>" for a git worktree; empty for a standalone snapshot.
    std::string Branch;
    // The source folder exactly as it was given at creation.
    std::string SourceRepo;
    bool IsStandalone = false;
    // "refs/velmorant/review/<name>" when a ref was fetched for this worktree.
    std::optional<std::string> FetchedRef;

    bool operator==(const WorktreeInfo&) const = default;
};

}  // namespace Velmorant::Cli::Daemon::Services
