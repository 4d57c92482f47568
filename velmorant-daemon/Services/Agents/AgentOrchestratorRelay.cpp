// AgentOrchestrator: bytes both ways between an agent's terminal and the server (the output reader,
// typed input, keys, resizes), the stop, and the repository lookup. Each agent's reader is the only
// writer of its output state; the commands run one at a time on the hub's dispatch, while stops of
// the stuck rule run beside them (the record's claims keep each report to one).
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Agents/SpecialKeyMap.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelSource;
using Platform::Async::OperationCancelledException;

namespace {

double Seconds(AgentOrchestrator::Duration duration) { return std::chrono::duration<double>(duration).count(); }

std::vector<std::uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

asio::awaitable<void> AgentOrchestrator::ReadAgentOutputAsync(AgentPtr agent) {
    try {
        auto stream = agent->Process->ReadOutputAsync(agent->ReadCts.Token());
        Platform::Memory::SlabWriter slabs;
        while (auto chunk = co_await stream->NextAsync()) {
            agent->LastOutputAt.store(clock_.Now());
            agent->HasReceivedOutput.store(true);
            // Queued before the chunk below, so the server sees "Running" first.
            if (agent->TryMarkRunning())
                ReportInBackground(hub_->AgentStatusChangedAsync(agent->Id, std::string(ToText(AgentStatus::Running)),
                                                                 agent->SessionId));
            // Waits only while the relay holds its bound of unsent bytes, never for an answer: a
            // stalled server fills the agent's terminal instead of the daemon's memory.
            co_await agent->Relay->PushAsync(slabs.Copy(*chunk), agent->ReadCts.Token());
        }
    } catch (const OperationCancelledException&) {
    } catch (...) {
        LogOutputReadError(logger_, std::current_exception(), agent->Id);
    }
    // What was read goes out before the end is reported.
    co_await agent->Relay->DrainAsync();
    if (agent->Retired.load()) {
        co_await CleanupRecordAsync(agent);
        co_return;
    }
    if (cancel_.IsCancellationRequested()) co_return;
    try {
        co_await FinalizeAgentRunAsync(agent);
    } catch (...) {
        LogCleanupError(logger_, std::current_exception(), agent->Id);
    }
}

asio::awaitable<bool> AgentOrchestrator::BoundedWriteAsync(const AgentPtr& agent, std::vector<std::uint8_t> bytes) {
    auto bound = CancelSource::CreateLinked({cancel_.Token()});
    bound.CancelAfter(options_.InputWriteBound, clock_);
    try {
        co_await agent->Process->WriteAsync(std::move(bytes), bound.Token());
        co_return true;
    } catch (const OperationCancelledException&) {
        if (cancel_.IsCancellationRequested()) throw;
    }
    LogInputDropped(logger_, agent->Id, Seconds(options_.InputWriteBound));
    co_return false;
}

bool AgentOrchestrator::AcceptsInput(const AgentPtr& agent) const {
    if (!agent->IsStopClaimed()) return true;
    LogInputForStoppingAgentDropped(logger_, agent->Id);
    return false;
}

asio::awaitable<void> AgentOrchestrator::HandleSendInput(Core::SendInputCommand command) {
    const auto agent = TryGetAgent(command.AgentId.value_or(""));
    if (!agent || !AcceptsInput(agent)) co_return;
    std::string text = command.Text.value_or("");
    std::vector<std::string> ids;
    if (command.AttachmentIds)
        for (const auto& id : *command.AttachmentIds)
            if (id) ids.push_back(*id);
    if (!ids.empty()) {
        const auto names = co_await DownloadAttachmentsAsync(agent->Worktree.Path, ids);
        if (!names.empty()) {
            text += "\n\n[Attached files: ";
            for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
            text += "]";
        }
    }
    const auto lease = co_await agent->InputGate.AcquireAsync(cancel_.Token());
    // A stop may have begun while the attachments came.
    if (!AcceptsInput(agent)) co_return;
    if (!co_await BoundedWriteAsync(agent, BytesOf(text))) co_return;
    // Apart from the text, so the program reads the carriage return as a key, not as pasted text.
    co_await Platform::Async::DelayAsync(options_.TypingPause, clock_, cancel_.Token());
    co_await BoundedWriteAsync(agent, BytesOf("\r"));
}

asio::awaitable<void> AgentOrchestrator::HandleSendSpecialKey(std::string agentId, std::string key) {
    const auto agent = TryGetAgent(agentId);
    if (!agent || !AcceptsInput(agent)) co_return;
    const auto bytes = SpecialKeyMap::ToBytes(key);
    if (bytes.empty()) co_return;
    const auto lease = co_await agent->InputGate.AcquireAsync(cancel_.Token());
    if (!AcceptsInput(agent)) co_return;
    co_await BoundedWriteAsync(agent, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void AgentOrchestrator::HandleResizeTerminal(const Core::ResizeTerminalCommand& command) {
    if (const auto agent = TryGetAgent(command.AgentId.value_or("")))
        agent->Process->Resize(static_cast<std::uint16_t>(command.Cols), static_cast<std::uint16_t>(command.Rows));
}

asio::awaitable<std::vector<std::string>> AgentOrchestrator::HandleFindRepoForRemote(
    Core::FindRepoForRemoteRequest request) {
    if (!repoMatcher_) co_return std::vector<std::string>{};
    std::vector<std::string> candidates;
    if (request.CandidatePaths)
        for (const auto& path : *request.CandidatePaths)
            if (path) candidates.push_back(*path);
    co_return co_await repoMatcher_->FindAsync(request.Owner.value_or(""), request.Repo.value_or(""),
                                               std::move(candidates), cancel_.Token());
}

asio::awaitable<void> AgentOrchestrator::HandleStopAgent(std::string agentId) {
    const auto agent = TryGetAgent(agentId);
    if (!agent) co_return;
    co_await StopAsync(agent);
}

asio::awaitable<void> AgentOrchestrator::StopAsync(AgentPtr agent) {
    // Before the claim, so whoever sees the stop claimed ends the session as a stop.
    agent->PendingEndReason.store(SessionEndReason::AgentStopped);
    // One stop per record: the server's and the stuck rule's may meet.
    if (!agent->TryClaimStop()) co_return;
    const auto& id = agent->Id;
    try {
        LogStopping(logger_, id);
        // Lost when the program ended by itself a moment ago: the finalisation reports that end.
        if (agent->TryEnd(AgentStatus::Completed)) {
            ReportInBackground(
                hub_->AgentStatusChangedAsync(id, std::string(ToText(AgentStatus::Completed)), agent->SessionId));
            hub_->AppendAgentRunEventAsync(
                id, std::make_shared<const Core::AgentRunStopped>(Core::AgentRunStopped{"user", std::nullopt}));
        }

        // The window covers the typing too: a program that reads nothing must not hold the stop.
        try {
            const auto deadline = clock_.Now() + options_.GracefulExitWindow;
            auto window = CancelSource::CreateLinked({cancel_.Token()});
            window.CancelAfter(options_.GracefulExitWindow, clock_);
            bool typed = false;
            try {
                // Input already being typed finishes its line first; later input is dropped.
                const auto lease = co_await agent->InputGate.AcquireAsync(window.Token());
                co_await agent->Process->WriteAsync(BytesOf(ExitCommand), window.Token());
                co_await Platform::Async::DelayAsync(options_.TypingPause, clock_, window.Token());
                co_await agent->Process->WriteAsync(BytesOf("\r"), window.Token());
                typed = true;
            } catch (const OperationCancelledException&) {
            }
            if (typed) {
                const auto left = deadline - clock_.Now();
                if (left > Duration::zero()) co_await agent->Process->WaitForExitAsync(left);
            }
            if (!agent->Process->HasExited())
                LogGracefulExitTimedOut(logger_, Seconds(options_.GracefulExitWindow), id);
        } catch (...) {
            LogGracefulExitFailed(logger_, std::current_exception(), id);
        }

        co_await EndSessionAsync(agent);
        agent->ReadCts.Cancel();
        co_await agent->Process->TerminateAsync(options_.StopTerminationWindow);
    } catch (...) {
        LogStopError(logger_, std::current_exception(), id);
    }
}

asio::awaitable<void> AgentOrchestrator::RetireAsync(AgentPtr agent) {
    agent->Retired.store(true);
    agent->TryEnd(AgentStatus::Completed);
    agent->TryClaimStop();
    agent->TryClaimSessionEnd();
    // Its reader then cleans it up; the record under its id is the new agent's.
    agent->ReadCts.Cancel();
    co_await agent->Process->TerminateAsync(options_.StopTerminationWindow);
}

}  // namespace Velmorant::Cli::Daemon::Services
