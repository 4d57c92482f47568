// AgentOrchestrator: construction, the agent map, the counts and the disposal; the launch, relay,
// finalisation and heartbeats live in their own files. See AgentOrchestrator.hpp.
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"

#include <atomic>

#include "platform/async/OneShot.hpp"
#include "platform/async/TaskGroup.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::Create(
    std::shared_ptr<const DaemonConfig> config, std::shared_ptr<IAgentHubPort> hub,
    std::shared_ptr<WorktreeManager> worktrees, std::shared_ptr<RepoMatcher> repoMatcher,
    std::shared_ptr<Pty::IPtyProcessFactory> ptyFactory, std::shared_ptr<LocalPermissionBridge> bridge,
    Launchers launchers, Platform::Log::Logger logger, Platform::Async::IClock& clock, AgentOrchestratorOptions options,
    CancelToken stopping) {
    std::shared_ptr<AgentOrchestrator> orchestrator(new AgentOrchestrator(
        std::move(config), std::move(hub), std::move(worktrees), std::move(repoMatcher), std::move(ptyFactory),
        std::move(bridge), std::move(launchers), std::move(logger), clock, std::move(options), std::move(stopping)));
    orchestrator->AttachHandlers();
    orchestrator->StartLoops();
    return orchestrator;
}

AgentOrchestrator::AgentOrchestrator(std::shared_ptr<const DaemonConfig> config, std::shared_ptr<IAgentHubPort> hub,
                                     std::shared_ptr<WorktreeManager> worktrees,
                                     std::shared_ptr<RepoMatcher> repoMatcher,
                                     std::shared_ptr<Pty::IPtyProcessFactory> ptyFactory,
                                     std::shared_ptr<LocalPermissionBridge> bridge, Launchers launchers,
                                     Platform::Log::Logger logger, Platform::Async::IClock& clock,
                                     AgentOrchestratorOptions options, CancelToken stopping)
    : config_(std::move(config)),
      hub_(std::move(hub)),
      worktrees_(std::move(worktrees)),
      repoMatcher_(std::move(repoMatcher)),
      ptyFactory_(std::move(ptyFactory)),
      bridge_(std::move(bridge)),
      launchers_(std::move(launchers)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(clock),
      executor_(options_.Executor ? options_.Executor : Platform::Async::SharedExecutor()),
      attachments_(config_->ServerUrl, logger_, clock_, options_.AttachmentClients, options_.AttachmentBudget),
      cancel_(CancelSource::CreateLinked({stopping})),
      heartbeatTimer_(options_.AgentHeartbeatPeriod, clock_),
      daemonHeartbeatTimer_(options_.DaemonHeartbeatPeriod, clock_) {
    if (!options_.RecordRepoUse) options_.RecordRepoUse = [](std::string) -> asio::awaitable<void> { co_return; };
}

AgentOrchestrator::~AgentOrchestrator() = default;

void AgentOrchestrator::AttachHandlers() {
    std::weak_ptr<AgentOrchestrator> weak = weak_from_this();
    IAgentHubPort::Commands commands;
    commands.LaunchAgent = [weak](Core::LaunchAgentCommand command) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->HandleLaunchAgent(std::move(command));
    };
    commands.StopAgent = [weak](std::string agentId) -> asio::awaitable<void> {
        // Beside the command queue: a program that ignores "/exit" would hold every later command
        // for its whole window. The record is taken now, so a launch under the same id that comes
        // next is never the one stopped.
        if (auto self = weak.lock())
            if (auto agent = self->TryGetAgent(agentId))
                self->StartInBackground([self, agent] { return self->StopAsync(agent); }, "stop");
        co_return;
    };
    commands.SendInput = [weak](Core::SendInputCommand command) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->HandleSendInput(std::move(command));
    };
    commands.SendSpecialKey = [weak](std::string agentId, std::string key) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->HandleSendSpecialKey(std::move(agentId), std::move(key));
    };
    commands.ResizeTerminal = [weak](Core::ResizeTerminalCommand command) -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->HandleResizeTerminal(command);
        co_return;
    };
    commands.Reconnected = [weak]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->ReRegisterAgents();
        co_return;
    };
    commands.FindRepoForRemote =
        [weak](Core::FindRepoForRemoteRequest request) -> asio::awaitable<std::vector<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::vector<std::string>{};
        co_return co_await self->HandleFindRepoForRemote(std::move(request));
    };
    commands.LiveAgentIds = [weak]() -> std::vector<std::string> {
        auto self = weak.lock();
        return self ? self->LiveAgentIds() : std::vector<std::string>{};
    };
    hub_->AttachCommands(std::move(commands));
}

// ---- The agent map -----------------------------------------------------------------------------

AgentOrchestrator::AgentPtr AgentOrchestrator::Store(const AgentPtr& agent) {
    std::lock_guard lock(mapMutex_);
    auto& slot = agents_[agent->Id];
    AgentPtr replaced = std::move(slot);
    slot = agent;
    return replaced;
}

bool AgentOrchestrator::RemoveIfSame(const AgentPtr& agent) {
    std::lock_guard lock(mapMutex_);
    const auto found = agents_.find(agent->Id);
    if (found == agents_.end() || found->second != agent) return false;
    agents_.erase(found);
    return true;
}

std::vector<AgentOrchestrator::AgentPtr> AgentOrchestrator::Snapshot() const {
    std::lock_guard lock(mapMutex_);
    std::vector<AgentPtr> all;
    all.reserve(agents_.size());
    for (const auto& [id, agent] : agents_) all.push_back(agent);
    return all;
}

std::vector<AgentOrchestrator::AgentPtr> AgentOrchestrator::LiveSnapshot() const {
    auto all = Snapshot();
    std::erase_if(all, [](const AgentPtr& agent) { return !agent->IsLive(); });
    return all;
}

AgentOrchestrator::AgentPtr AgentOrchestrator::TryGetAgent(std::string_view agentId) const {
    std::lock_guard lock(mapMutex_);
    const auto found = agents_.find(agentId);
    return found == agents_.end() ? nullptr : found->second;
}

std::int32_t AgentOrchestrator::ActiveCount() const { return static_cast<std::int32_t>(LiveSnapshot().size()); }

std::vector<std::string> AgentOrchestrator::LiveAgentIds() const {
    std::vector<std::string> ids;
    for (const auto& agent : LiveSnapshot()) ids.push_back(agent->Id);
    return ids;
}

IHostedAgentLauncher* AgentOrchestrator::LauncherFor(std::string_view vendor) const {
    const auto found = launchers_.find(vendor);
    return found == launchers_.end() ? nullptr : found->second.get();
}

// ---- Background work -----------------------------------------------------------------------------

void AgentOrchestrator::ReportInBackground(asio::awaitable<void> call) {
    // The call is already on the hub's write queue; this only consumes its outcome, and a report
    // the server did not take has nobody else to tell.
    Platform::Async::StartInBackground(executor_, std::move(call), {});
}

void AgentOrchestrator::StartInBackground(std::function<asio::awaitable<void>()> work, std::string_view what) {
    // The orchestrator lives until the work ends.
    auto run = [](std::shared_ptr<AgentOrchestrator> /*alive*/,
                  std::function<asio::awaitable<void>()> work) -> asio::awaitable<void> { co_await work(); };
    Platform::Async::StartInBackground(executor_, run(shared_from_this(), std::move(work)),
                                       [logger = logger_, what = std::string(what)](std::exception_ptr error) {
                                           LogBackgroundWorkFailed(logger, error, std::string_view(what));
                                       });
}

// ---- Disposal --------------------------------------------------------------------------------------

asio::awaitable<void> AgentOrchestrator::WaitForCleanupsUnderWayAsync() {
    std::vector<std::shared_ptr<Platform::Async::OneShot<void>>> underWay;
    {
        std::lock_guard lock(cleanupsMutex_);
        for (const auto& [record, done] : cleanupsUnderWay_) underWay.push_back(done);
    }
    if (underWay.empty()) co_return;
    CancelSource bound;
    bound.CancelAfter(options_.DisposalCleanupWait, clock_);
    for (const auto& done : underWay) {
        try {
            co_await done->WaitAsync(bound.Token());
        } catch (const Platform::Async::OperationCancelledException&) {
            LogCleanupsStillUnderWay(logger_, std::chrono::duration<double>(options_.DisposalCleanupWait).count());
            co_return;
        }
    }
}

asio::awaitable<void> AgentOrchestrator::DisposeAsync() {
    cancel_.Cancel();

    // Side by side: with many agents a shutdown ends within one termination window, not one per agent.
    const auto live = LiveSnapshot();
    if (!live.empty()) {
        // A termination that fails leaves its record's clean-up below to end the process.
        Platform::Async::TaskGroup terminations;
        const auto window = options_.DisposalTerminationWindow;
        for (const auto& agent : live) {
            auto terminate = [](AgentPtr agent, Duration window) -> asio::awaitable<void> {
                agent->ReadCts.Cancel();
                co_await agent->Process->TerminateAsync(window);
            };
            terminations.Start(executor_, terminate(agent, window));
        }
        co_await terminations.WaitAsync();
    }

    for (const auto& agent : Snapshot()) {
        try {
            co_await CleanupRecordAsync(agent);
        } catch (...) {
            LogCleanupError(logger_, std::current_exception(), agent->Id);
        }
    }
    co_await WaitForCleanupsUnderWayAsync();
    heartbeatTimer_.Stop();
    daemonHeartbeatTimer_.Stop();
}

}  // namespace Velmorant::Cli::Daemon::Services
