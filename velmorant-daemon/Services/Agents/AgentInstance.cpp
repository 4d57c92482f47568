// See AgentInstance.hpp.
#include "velmorant-daemon/Services/Agents/AgentInstance.hpp"

namespace Velmorant::Cli::Daemon::Services {

std::string_view ToText(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::Starting:
            return "Starting";
        case AgentStatus::Running:
            return "Running";
        case AgentStatus::Completed:
            return "Completed";
        case AgentStatus::Failed:
            return "Failed";
    }
    return "Failed";
}

std::string_view ToText(SessionEndReason reason) noexcept {
    return reason == SessionEndReason::AgentStopped ? "agent_stopped" : "agent_exited";
}

AgentInstance::AgentInstance(std::string id, std::optional<std::string> prompt, std::optional<std::string> model,
                             std::optional<std::string> effort, std::string repoPath, std::string vendor,
                             std::shared_ptr<Pty::IPtyProcess> process, WorktreeInfo worktree,
                             Platform::Async::CancelSource readCts, Platform::Async::IClock& clock)
    : Id(std::move(id)),
      Prompt(std::move(prompt)),
      Model(std::move(model)),
      Effort(std::move(effort)),
      RepoPath(std::move(repoPath)),
      Vendor(std::move(vendor)),
      Process(std::move(process)),
      Worktree(std::move(worktree)),
      ReadCts(std::move(readCts)),
      CreatedAt(clock.Now()),
      LastOutputAt(CreatedAt) {}

bool AgentInstance::IsLive() const noexcept {
    const auto status = Status.load();
    return status == AgentStatus::Starting || status == AgentStatus::Running;
}

bool AgentInstance::TryMarkRunning() noexcept {
    auto expected = AgentStatus::Starting;
    return Status.compare_exchange_strong(expected, AgentStatus::Running);
}

bool AgentInstance::TryEnd(AgentStatus ended) noexcept {
    auto current = Status.load();
    while (current == AgentStatus::Starting || current == AgentStatus::Running) {
        if (Status.compare_exchange_weak(current, ended)) return true;
    }
    return false;
}

}  // namespace Velmorant::Cli::Daemon::Services
