// AgentOrchestrator: how an agent's run ended (finalisation), its one clean-up, and the what's-done
// companion. A finalisation runs on its agent's reader; the record's claims let exactly one side
// report the end, end the session and clean up, whatever stops or disposals run beside it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/text/Ascii.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Agents/ExtractTerminalText.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::OperationCancelledException;

bool AgentOrchestrator::IsStartupFailure(TimePoint createdAt, TimePoint lastOutputAt, bool hasReceivedOutput,
                                         Duration window) {
    if (!hasReceivedOutput) return true;
    return lastOutputAt - createdAt < window;
}

asio::awaitable<void> AgentOrchestrator::FinalizeAgentRunAsync(AgentPtr agent) {
    const auto& id = agent->Id;
    co_await agent->Process->WaitForExitAsync(options_.ExitWait);
    const bool exited = agent->Process->HasExited();
    const std::optional<int> exitCode = agent->Process->ExitCode();
    auto status = !exited || (exitCode && *exitCode != 0) ? AgentStatus::Failed : AgentStatus::Completed;

    // A program that ran past the window and exited cleanly did establish itself, even when all
    // its output came early. Measured at its exit: a grandchild holding the terminal, or a loaded
    // machine, may bring this finalisation much later.
    const bool ranPastWindow =
        agent->Process->ExitedAt().value_or(clock_.Now()) - agent->CreatedAt >= options_.StartupFailureWindow;
    const bool startupFailure = IsStartupFailure(agent->CreatedAt, agent->LastOutputAt.load(),
                                                 agent->HasReceivedOutput.load(), options_.StartupFailureWindow) &&
                                !(status == AgentStatus::Completed && ranPastWindow);
    if (startupFailure) status = AgentStatus::Failed;

    // Lost when a stop ended the record first: that stop has reported it.
    if (agent->Retired.load() || !agent->TryEnd(status)) {
        LogAgentExited(logger_, id, exitCode);
    } else {
        if (startupFailure) {
            auto reason = ExtractTerminalText(agent->OutputBuffer);
            if (Platform::Text::IsBlank(reason)) {
                reason = exitCode && *exitCode != 0
                             ? "Process exited immediately (exit code " + std::to_string(*exitCode) + ")"
                             : std::string("Process exited before establishing a session");
            }
            LogStartupFailed(logger_, id, exitCode, reason);
            ReportInBackground(hub_->LaunchFailedAsync(id, reason));
        }
        const std::string statusText(ToText(status));
        try {
            co_await hub_->AgentStatusChangedAsync(id, statusText, agent->SessionId);
        } catch (...) {
            // The record is no longer live either way; what the server missed is no reason to
            // leave the worktree and the terminal behind.
            LogStatusReportFailed(logger_, std::current_exception(), statusText, id);
        }
        hub_->AppendAgentRunEventAsync(id, std::make_shared<const Core::AgentRunStopped>(Core::AgentRunStopped{
                                               status == AgentStatus::Completed ? "exited" : "failed", exitCode}));
        LogAgentExited(logger_, id, exitCode);
    }

    if (!agent->Retired.load()) co_await EndSessionAsync(agent);
    try {
        co_await CleanupRecordAsync(agent);
    } catch (...) {
        LogCleanupError(logger_, std::current_exception(), id);
    }
}

asio::awaitable<void> AgentOrchestrator::EndSessionAsync(AgentPtr agent) {
    if (!agent->TryClaimSessionEnd()) co_return;
    try {
        const auto result =
            co_await hub_->EndAgentSessionAsync(agent->Id, std::string(ToText(agent->PendingEndReason.load())));
        if (result && result->GenerateWhatsDone && result->SessionId) SpawnWhatsDoneGenerator(*result->SessionId);
    } catch (const OperationCancelledException&) {
        if (!cancel_.IsCancellationRequested()) LogEndSessionFailed(logger_, std::current_exception(), agent->Id);
    } catch (...) {
        LogEndSessionFailed(logger_, std::current_exception(), agent->Id);
    }
}

asio::awaitable<void> AgentOrchestrator::CleanupAgentAsync(std::string agentId) {
    if (auto agent = TryGetAgent(agentId)) co_await CleanupRecordAsync(std::move(agent));
}

asio::awaitable<void> AgentOrchestrator::CleanupRecordAsync(AgentPtr agent) {
    if (!agent->TryClaimCleanup()) co_return;
    const auto& id = agent->Id;
    auto done = std::make_shared<Platform::Async::OneShot<void>>();
    {
        std::lock_guard lock(cleanupsMutex_);
        cleanupsUnderWay_[agent.get()] = done;
    }
    // However the clean-up ends, disposal stops waiting for it.
    const std::shared_ptr<void> finished(nullptr, [this, key = agent.get(), done](void*) {
        {
            std::lock_guard lock(cleanupsMutex_);
            cleanupsUnderWay_.erase(key);
        }
        done->SetValue();
    });
    // By identity: a newer agent under the same id keeps its record, and only the current one
    // is unregistered.
    const bool wasCurrent = RemoveIfSame(agent);
    try {
        co_await agent->Process->DisposeAsync();
    } catch (...) {
        LogCleanupStepFailed(logger_, std::current_exception(), "disposing process", id);
    }
    if (auto* launcher = LauncherFor(agent->Vendor))
        co_await RunLauncherCleanupAsync(*launcher, *agent, "launcher.Cleanup");
    try {
        co_await worktrees_->RemoveAsync(agent->Worktree, true, {});
    } catch (...) {
        LogCleanupStepFailed(logger_, std::current_exception(), "removing worktree", id);
    }
    if (cancel_.IsCancellationRequested() || !wasCurrent) co_return;
    try {
        co_await hub_->AgentUnregisteredAsync(id);
    } catch (const OperationCancelledException&) {
        if (!cancel_.IsCancellationRequested())
            LogCleanupStepFailed(logger_, std::current_exception(), "unregistering", id);
    } catch (...) {
        LogCleanupStepFailed(logger_, std::current_exception(), "unregistering", id);
    }
}

void AgentOrchestrator::SpawnWhatsDoneGenerator(const std::string& sessionId) {
    // The id goes on the companion's command line: one starting with "-" would be read as an option.
    if (!sessionId.empty() && sessionId.front() == '-') {
        LogWhatsDoneSpawnFailed(logger_, sessionId);
        return;
    }
    try {
        Platform::Process::ProcessStartInfo info;
        info.Program = config_->VelmorantPath;
        info.Arguments = {std::string(WhatsDoneCommand), sessionId};
        info.SetEnvironment = {{"VELMORANT_URL", config_->ServerUrl}};
        // Nobody reads what it writes: pipes closed on its first write would kill it with SIGPIPE.
        info.StandardInput = Platform::Process::StdioMode::Null;
        info.StandardOutput = Platform::Process::StdioMode::Null;
        info.StandardError = Platform::Process::StdioMode::Null;
        auto child = Platform::Process::ChildProcess::Start(executor_, info);
        LogWhatsDoneSpawned(logger_, sessionId, static_cast<int>(child.Id()));
        // Reaped in the background once let go.
        child.Detach();
    } catch (...) {
        LogWhatsDoneSpawnFailed(logger_, std::current_exception(), sessionId);
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
