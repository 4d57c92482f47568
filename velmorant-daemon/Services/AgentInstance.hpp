// The record of one hosted agent, from the spawn of its program until its clean-up: what the launch
// asked for, its process and worktree, its lifecycle and its bounded output. The constructor's
// members never change; the mutable ones are atomics (or the buffer's own lock) because the reader,
// a stop, the finalisation and the heartbeat touch them from different tasks without a lock.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/SystemClock.hpp"
#include "velmorant-daemon/Pty/IPtyProcess.hpp"
#include "velmorant-daemon/Services/TerminalOutputBuffer.hpp"
#include "velmorant-daemon/Services/WorktreeInfo.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services {

// Written as "Starting", "Running", "Completed", "Failed".
enum class AgentStatus { Starting, Running, Completed, Failed };
std::string_view ToText(AgentStatus status) noexcept;

// Written as "agent_exited" (the default) and "agent_stopped" (after a stop).
enum class SessionEndReason { AgentExited, AgentStopped };
std::string_view ToText(SessionEndReason reason) noexcept;

class AgentInstance {
public:
    // CreatedAt and LastOutputAt come from the clock (monotonic: they measure silences, not dates).
    AgentInstance(std::string id, std::optional<std::string> prompt, std::optional<std::string> model,
                  std::optional<std::string> effort, std::string repoPath, std::string vendor,
                  std::shared_ptr<Pty::IPtyProcess> process, WorktreeInfo worktree, Platform::Async::CancelSource readCts,
                  Platform::Async::IClock& clock = Platform::Async::SystemClock::Instance());
    AgentInstance(const AgentInstance&) = delete;
    AgentInstance& operator=(const AgentInstance&) = delete;

    const std::string Id;
    const std::optional<std::string> Prompt;
    const std::optional<std::string> Model;
    // After normalisation: "auto" is absent.
    const std::optional<std::string> Effort;
    const std::string RepoPath;
    const std::string Vendor;
    // Owned by the record until clean-up disposes it; the shared no-op process for a failed launch.
    const std::shared_ptr<Pty::IPtyProcess> Process;
    const WorktreeInfo Worktree;
    // Its signal ends the output reader.
    Platform::Async::CancelSource ReadCts;

    // Nothing assigns a session id, so every message carrying it carries null.
    const std::optional<std::string> SessionId;
    std::atomic<AgentStatus> Status{AgentStatus::Starting};
    const Platform::Async::IClock::TimePoint CreatedAt;
    std::atomic<Platform::Async::IClock::TimePoint> LastOutputAt;
    std::atomic<bool> HasReceivedOutput{false};
    TerminalOutputBuffer OutputBuffer;
    // Set by the launch before the record is shared with any other task.
    std::optional<std::string> McpConfigPath;
    std::atomic<SessionEndReason> PendingEndReason{SessionEndReason::AgentExited};

    // Live: "Starting" or "Running"; only live agents count against the maximum.
    bool IsLive() const noexcept;
    // "Starting" becomes "Running"; true for the one call that made the change.
    bool TryMarkRunning() noexcept;
};

}  // namespace Velmorant::Cli::Daemon::Services
