// The record of one hosted agent, from the spawn of its program until its clean-up: what the launch
// asked for, its process and worktree, its lifecycle and its bounded output. The constructor's
// members never change; the mutable ones are atomics (or the buffer's own lock) because the reader,
// a stop, the finalisation and the heartbeat touch them from different tasks without a lock.
#pragma once

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/IClock.hpp"
#include "velmorant-daemon/Pty/IPtyProcess.hpp"
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"
#include "velmorant-daemon/Services/Agents/TerminalOutputRelay.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeInfo.hpp"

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
                  std::shared_ptr<Pty::IPtyProcess> process, WorktreeInfo worktree,
                  Platform::Async::CancelSource readCts, Platform::Async::IClock& clock);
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
    // The output's way to the server (over OutputBuffer); set by the launch like McpConfigPath.
    std::shared_ptr<TerminalOutputRelay> Relay;
    std::atomic<SessionEndReason> PendingEndReason{SessionEndReason::AgentExited};
    // Held across one typed sequence (text or "/exit", the pause, the carriage return), so input
    // and the stop's exit command never interleave in the program's line.
    Platform::Async::AsyncSemaphore InputGate{1};

    // Live: "Starting" or "Running"; only live agents count against the maximum.
    bool IsLive() const noexcept;
    // "Starting" becomes "Running"; true for the one call that made the change.
    bool TryMarkRunning() noexcept;
    // A live status becomes `ended` ("Completed" or "Failed"); true for the one call that made the
    // change. The side that loses (a stop against the program's own end) reports nothing.
    bool TryEnd(AgentStatus ended) noexcept;

    // Each true once, for the first caller: one stop, one session end (with its what's-done
    // companion) and one clean-up per record, whoever races for them.
    bool TryClaimStop() noexcept { return !stopClaimed_.exchange(true); }
    bool TryClaimSessionEnd() noexcept { return !sessionEndClaimed_.exchange(true); }
    bool TryClaimCleanup() noexcept { return !cleanupClaimed_.exchange(true); }
    bool IsStopClaimed() const noexcept { return stopClaimed_.load(); }

    // Set when a launch with the same id replaced this record: its end is reported to nobody, since
    // the server's id now names the new agent.
    std::atomic<bool> Retired{false};

private:
    std::atomic<bool> stopClaimed_{false};
    std::atomic<bool> sessionEndClaimed_{false};
    std::atomic<bool> cleanupClaimed_{false};
};

}  // namespace Velmorant::Cli::Daemon::Services
