// The kernel's process table as /proc shows it: one process's stat line, this boot's id, and the
// ending of what is left of a process group whose leader may be gone. For processes that are not
// this process's children, so every signal goes through a pidfd checked against the start time.
// Stateless; safe from any thread. Each call blocks on /proc; EndProcessGroupRemains up to twice
// its grace window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::Process {

struct ProcessStat {
    char State = 0;                // field 3: 'R', 'S', 'D', 'Z'...
    pid_t GroupId = 0;             // field 5
    std::uint64_t StartTicks = 0;  // field 22: clock ticks after boot, so only meaningful within one boot
};

// /proc/<pid>/stat; empty when the process is gone or the line cannot be read.
std::optional<ProcessStat> TryReadProcessStat(pid_t pid);

// /proc/sys/kernel/random/boot_id: a new text after every boot; empty when it cannot be read.
std::optional<std::string> TryReadBootId();

// A process group as recorded when its leader started.
struct RecordedProcessGroup {
    pid_t GroupId = 0;
    std::uint64_t LeaderStartTicks = 0;  // in this boot
};

struct ProcessGroupEnding {
    std::size_t Terminated = 0;  // sent SIGTERM
    std::size_t Killed = 0;      // still there after the grace window, sent SIGKILL
    std::size_t Left = 0;        // still there a grace window after the SIGKILL
};

// Ends the processes that still carry one of the groups' ids and started no earlier than that
// group's leader, never this process: SIGTERM to all, up to `grace` for them to end, then SIGKILL
// to the rest (the groups listed afresh, for what was started meanwhile). A group whose number has
// passed on (a process of that number that started at another tick) is left alone.
ProcessGroupEnding EndProcessGroupRemains(const std::vector<RecordedProcessGroup>& groups,
                                          std::chrono::milliseconds grace);

}  // namespace Platform::Process
