// The per-name daemon lock: a lock file held under the kernel's exclusive advisory lock for the
// daemon's life, and a pid file beside it for the companion's status commands.
// One owner (start-up takes it, shutdown releases it); not for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"
#include "platform/fs/ExclusiveFile.hpp"

namespace Velmorant::Cli::Daemon {

class DaemonLock {
public:
    // Takes the lock of the daemon name; empty when another open file (any process) holds it or
    // the lock file cannot be opened for an I/O reason. Nothing on disk changes in that case.
    // A failure to create the daemons folder or to write the lock or pid file is raised (the lock
    // is let go first).
    static std::optional<DaemonLock> TryAcquire(const Core::DaemonLockPaths& paths, std::string_view daemonName);

    // Writes "<pid>\n<start ticks>" (or the pid alone when the start time cannot be read), replacing
    // the file.
    static void WritePidFile(const std::string& pidFilePath);

    // True when the file's first non-empty line, trimmed, is this process's id.
    static bool PidFileMatchesCurrentProcess(const std::string& pidFilePath) noexcept;

    // A moved-from lock counts as released, so only one object ever deletes the pid file.
    DaemonLock(DaemonLock&& other) noexcept;
    DaemonLock& operator=(DaemonLock&& other) noexcept;
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;
    ~DaemonLock() { Dispose(); }

    // Lets go of the lock; deletes the pid file when it still names this process. The lock file
    // stays. Safe to call more than once.
    void Dispose() noexcept;

    const std::string& InstanceId() const noexcept { return instanceId_; }
    const std::string& LockFilePath() const noexcept { return lockPath_; }
    const std::string& PidFilePath() const noexcept { return pidPath_; }
    // "<name>.worktrees" beside the lock file: the worktrees this daemon made and has not removed
    // yet, which only the holder of the lock reads or writes.
    std::string WorktreeJournalPath() const;

private:
    DaemonLock(Platform::Fs::ExclusiveFile file, std::string lockPath, std::string pidPath, std::string instanceId)
        : file_(std::move(file)),
          lockPath_(std::move(lockPath)),
          pidPath_(std::move(pidPath)),
          instanceId_(std::move(instanceId)) {}

    std::optional<Platform::Fs::ExclusiveFile> file_;
    std::string lockPath_;
    std::string pidPath_;
    std::string instanceId_;
    bool released_ = false;
};

}  // namespace Velmorant::Cli::Daemon
