// WorktreeJournal: the worktrees one named daemon has made and not yet removed, each with the
// process group of the agent that runs in it, in a small file beside its name lock, so that the
// next run of the same name can end and remove what a killed run left.
// Thread-safe: one mutex serialises every read and rewrite. Each call blocks on the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmorant-daemon/Services/Worktrees/WorktreeInfo.hpp"

namespace Velmorant::Cli::Daemon::Services {

// An agent's process group, told apart from a later one of the same number by its leader's start.
struct RecordedProcess {
    pid_t GroupId = 0;
    // The leader's start in clock ticks after boot (/proc/<pid>/stat field 22).
    std::uint64_t StartTicks = 0;
    // The boot those ticks count from.
    std::string BootId;

    bool operator==(const RecordedProcess&) const = default;
};

class WorktreeJournal {
public:
    struct Entry {
        WorktreeInfo Worktree;
        // Absent until the agent starts, and in journals written before processes were recorded.
        std::optional<RecordedProcess> Process;

        bool operator==(const Entry&) const = default;
    };

    explicit WorktreeJournal(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& FilePath() const noexcept { return file_; }

    // Records a worktree (replacing an entry of the same path). Raises on a file-system error.
    void Add(const WorktreeInfo& worktree);
    // Records the process of the agent in the worktree of that path; false when no entry has it.
    // Raises on a file-system error.
    bool SetProcess(const std::string& path, const RecordedProcess& process);
    // Drops the entry of that path, if any. Raises on a file-system error.
    void Remove(const std::string& path);
    // The entries in the order they were added; empty when the file is missing. Raises on a file
    // that cannot be read or parsed.
    std::vector<Entry> ReadEntries() const;
    // Their worktrees alone.
    std::vector<WorktreeInfo> Read() const;
    // Replaces every entry; an empty list removes the file.
    void Replace(const std::vector<Entry>& entries);
    void Replace(const std::vector<WorktreeInfo>& worktrees);

private:
    std::vector<Entry> ReadLocked() const;
    void WriteLocked(const std::vector<Entry>& entries);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace Velmorant::Cli::Daemon::Services
