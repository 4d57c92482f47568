// WorktreeJournal: the worktrees one named daemon has made and not yet removed, in a small file
// beside its name lock, so that the next run of the same name can remove what a killed run left.
// Thread-safe: one mutex serialises every read and rewrite. Each call blocks on the file system.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "velmorant-daemon/Services/WorktreeInfo.hpp"

namespace Velmorant::Cli::Daemon::Services {

class WorktreeJournal {
public:
    explicit WorktreeJournal(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& FilePath() const noexcept { return file_; }

    // Records a worktree (replacing an entry of the same path). Raises on a file-system error.
    void Add(const WorktreeInfo& worktree);
    // Drops the entry of that path, if any. Raises on a file-system error.
    void Remove(const std::string& path);
    // The entries in the order they were added; empty when the file is missing. Raises on a file
    // that cannot be read or parsed.
    std::vector<WorktreeInfo> Read() const;
    // Replaces every entry; an empty list removes the file.
    void Replace(const std::vector<WorktreeInfo>& worktrees);

private:
    std::vector<WorktreeInfo> ReadLocked() const;
    void WriteLocked(const std::vector<WorktreeInfo>& worktrees);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace Velmorant::Cli::Daemon::Services
