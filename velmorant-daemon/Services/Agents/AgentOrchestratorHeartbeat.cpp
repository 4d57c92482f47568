// AgentOrchestrator: the two periodic loops (the agents' 30 s heartbeat with the stuck rule, the
// daemon's 7 s ping) and the re-announcement of live agents after a reconnect. The loops run on the
// shared pool beside the commands and read the agent map through snapshots.
#include <boost/asio/co_spawn.hpp>

#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Hub/DaemonHeartbeatLoop.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;

void AgentOrchestrator::StartLoops() {
    const auto token = cancel_.Token();
    StartInBackground([self = shared_from_this(), token] { return self->RunHeartbeatLoopAsync(token); },
                      "agent heartbeat loop");
    StartInBackground([self = shared_from_this(), token] { return self->RunDaemonHeartbeatLoopAsync(token); },
                      "daemon heartbeat loop");
}

asio::awaitable<void> AgentOrchestrator::RunHeartbeatLoopAsync(CancelToken token) {
    for (;;) {
        try {
            if (!co_await heartbeatTimer_.WaitForNextTickAsync(token)) co_return;
        } catch (const OperationCancelledException&) {
            co_return;
        }
        const auto now = clock_.Now();
        for (const auto& agent : LiveSnapshot()) {
            const auto silence = now - agent->LastOutputAt.load();
            if (agent->Status.load() == AgentStatus::Starting && silence > options_.StuckThreshold) {
                LogAgentStuck(logger_, agent->Id, std::chrono::duration<double>(silence).count(), agent->Process->Pid(),
                              agent->Process->HasExited());
                StartInBackground([self = shared_from_this(), agent] { return self->StopAsync(agent); },
                                  "stop of a stuck agent");
                continue;
            }
            hub_->AppendAgentRunEventAsync(
                agent->Id, std::make_shared<const Core::AgentRunHeartbeat>(Core::AgentRunHeartbeat{agent->SessionId}));
        }
    }
}

asio::awaitable<void> AgentOrchestrator::RunDaemonHeartbeatLoopAsync(CancelToken token) {
    DaemonHeartbeatLoop heartbeat(hub_->DaemonHeartbeat(), logger_, options_.DaemonPingDeadline, clock_);
    for (;;) {
        try {
            if (!co_await daemonHeartbeatTimer_.WaitForNextTickAsync(token)) co_return;
        } catch (const OperationCancelledException&) {
            co_return;
        }
        try {
            if (co_await heartbeat.TickAsync(token)) ResumeStalledRelays();
        } catch (const OperationCancelledException&) {
            if (token.IsCancellationRequested()) co_return;
            LogHeartbeatTickFaulted(logger_, std::current_exception());
        } catch (...) {
            LogHeartbeatTickFaulted(logger_, std::current_exception());
        }
    }
}

void AgentOrchestrator::ReRegisterAgents() {
    StartInBackground([self = shared_from_this()] { return self->ReRegisterAgentsAsync(false); }, "re-announcement");
}

void AgentOrchestrator::ResumeStalledRelays() {
    // The server knows this connection, yet an agent's output still goes only to its buffer: its
    // re-announcement failed, or the reconnect's registration did and none was made. One pass at
    // a time; a pass that finds the relay live again replays nothing.
    bool stalled = false;
    for (const auto& agent : LiveSnapshot()) stalled = stalled || agent->Relay->NeedsReplay();
    if (!stalled || resumingRelays_.exchange(true)) return;
    StartInBackground([self = shared_from_this()] { return self->ResumeStalledRelaysAsync(); },
                      "resumption of stalled output");
}

asio::awaitable<void> AgentOrchestrator::ResumeStalledRelaysAsync() {
    // Each agent's failure is logged inside; nothing else of the pass raises.
    co_await ReRegisterAgentsAsync(true);
    resumingRelays_.store(false);
}

asio::awaitable<void> AgentOrchestrator::ReRegisterAgentsAsync(bool onlyStalled) {
    for (const auto& agent : LiveSnapshot()) {
        if (onlyStalled && !agent->Relay->NeedsReplay()) continue;
        try {
            // On the agent's own sender, so no live output comes between the announcement and the
            // history, and the live stream goes on where the history ends. Named, not a temporary
            // of the co_await: g++ 12 can destroy such a temporary twice.
            TerminalOutputRelay::Announcement announce = [self = shared_from_this(), agent] {
                return self->AnnounceAgainAsync(agent);
            };
            co_await agent->Relay->ReplayAsync(std::move(announce));
        } catch (...) {
            LogReRegisterFailed(logger_, std::current_exception(), agent->Id);
        }
    }
}

asio::awaitable<void> AgentOrchestrator::AnnounceAgainAsync(AgentPtr agent) {
    co_await hub_->AgentRegisteredAsync(agent->Id, agent->Prompt, agent->Model, agent->Effort, agent->RepoPath);
    co_await hub_->AgentStatusChangedAsync(agent->Id, std::string(ToText(agent->Status.load())), agent->SessionId);
}

}  // namespace Velmorant::Cli::Daemon::Services
