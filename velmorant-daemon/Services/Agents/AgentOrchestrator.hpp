// AgentOrchestrator: every hosted coding agent of the daemon, from the server's launch to the
// agent's clean-up: launch, output relay, input and stop, finalisation, heartbeats, re-announcement
// and disposal. Thread-safe: the agent map is behind one mutex and hands out shared records, whose
// mutable state is atomic; commands, readers, loops and disposal may run at once on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/PeriodicTimer.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Pty/IPtyProcessFactory.hpp"
#include "velmorant-daemon/Services/Agents/AgentInstance.hpp"
#include "velmorant-daemon/Services/Agents/IAgentHubPort.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentDownloader.hpp"
#include "velmorant-daemon/Services/Launchers/IHostedAgentLauncher.hpp"

namespace Velmorant::Cli::Daemon::Services {

using namespace std::chrono_literals;

class LocalPermissionBridge;
class RepoMatcher;
class WorktreeManager;

// Every window of the agents' lifecycle, so tests can shorten them; the defaults are the product's.
struct AgentOrchestratorOptions {
    using Duration = Platform::Async::IClock::Duration;

    // Null: the shared pool.
    boost::asio::any_io_executor Executor;

    Duration AgentHeartbeatPeriod = 30s;
    Duration DaemonHeartbeatPeriod = 7s;
    Duration DaemonPingDeadline = 5s;
    Duration StuckThreshold = 90s;
    Duration StartupFailureWindow = 2s;
    Duration OriginLookupLimit = 10s;
    Duration TypingPause = 50ms;
    // The stop's "/exit": the typing and the wait for the exit together.
    Duration GracefulExitWindow = 15s;
    Duration StopTerminationWindow = 10s;
    // After the output ended.
    Duration ExitWait = 5s;
    Duration DisposalTerminationWindow = 5s;
    // How long disposal waits for clean-ups that finalisations began before it (one worktree
    // removal's git limit): the name lock must not be released with a worktree half removed.
    Duration DisposalCleanupWait = 60s;
    // A program that reads nothing fills its terminal: typed input and keys wait this long for room
    // and are then dropped, so the server's command queue keeps moving.
    Duration InputWriteBound = 5s;

    // Records a repository as used now (in the known-repositories store). Empty: nothing is recorded.
    std::function<boost::asio::awaitable<void>(std::string)> RecordRepoUse;
    // The attachments' HTTP client. Empty: a client without credentials.
    AttachmentDownloader::ClientFactory AttachmentClients;
    // Shared by all the attachments of one launch or input.
    Duration AttachmentBudget = AttachmentDownloader::DefaultBudget;
};

class AgentOrchestrator : public std::enable_shared_from_this<AgentOrchestrator> {
public:
    using Launchers = std::map<std::string, std::shared_ptr<IHostedAgentLauncher>, std::less<>>;
    using AgentPtr = std::shared_ptr<AgentInstance>;
    using Duration = Platform::Async::IClock::Duration;
    using TimePoint = Platform::Async::IClock::TimePoint;

    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.AgentOrchestrator";

    static constexpr std::int32_t InitialColumns = 120;
    static constexpr std::int32_t InitialRows = 40;
    static constexpr std::string_view ExitCommand = "/exit";
    static constexpr std::string_view WhatsDoneCommand = "generate-whats-done";

    // Attaches every handler to the hub's port (which holds the orchestrator weakly) and starts the
    // two heartbeat loops. `stopping` is the host's stopping signal; a null bridge gives agents no
    // bridge URL. The clock, which must outlive the orchestrator, runs every window and timer.
    static std::shared_ptr<AgentOrchestrator> Create(
        std::shared_ptr<const DaemonConfig> config, std::shared_ptr<IAgentHubPort> hub,
        std::shared_ptr<WorktreeManager> worktrees, std::shared_ptr<RepoMatcher> repoMatcher,
        std::shared_ptr<Pty::IPtyProcessFactory> ptyFactory, std::shared_ptr<LocalPermissionBridge> bridge,
        Launchers launchers, Platform::Log::Logger logger, Platform::Async::IClock& clock,
        AgentOrchestratorOptions options, Platform::Async::CancelToken stopping);
    ~AgentOrchestrator();
    AgentOrchestrator(const AgentOrchestrator&) = delete;
    AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

    // ---- The server's commands (one at a time on the hub's dispatch) and its lookup.
    boost::asio::awaitable<void> HandleLaunchAgent(Core::LaunchAgentCommand command);
    boost::asio::awaitable<void> HandleStopAgent(std::string agentId);
    boost::asio::awaitable<void> HandleSendInput(Core::SendInputCommand command);
    boost::asio::awaitable<void> HandleSendSpecialKey(std::string agentId, std::string key);
    void HandleResizeTerminal(const Core::ResizeTerminalCommand& command);
    boost::asio::awaitable<std::vector<std::string>> HandleFindRepoForRemote(Core::FindRepoForRemoteRequest request);

    // ---- State.
    // Live agents ("Starting" or "Running").
    [[nodiscard]] std::int32_t ActiveCount() const;
    [[nodiscard]] std::vector<std::string> LiveAgentIds() const;
    [[nodiscard]] AgentPtr TryGetAgent(std::string_view agentId) const;

    // Starts the re-announcement of every live agent in the background and returns at once.
    void ReRegisterAgents();
    // Terminates the live agents side by side, then cleans every record up; nothing is sent.
    boost::asio::awaitable<void> DisposeAsync();

    // ---- Finalisation and clean-up.
    boost::asio::awaitable<void> FinalizeAgentRunAsync(AgentPtr agent);
    // The record under that id, if any; a second clean-up does nothing.
    boost::asio::awaitable<void> CleanupAgentAsync(std::string agentId);
    // Strict: output that ended exactly at the window's end is no start-up failure.
    static bool IsStartupFailure(TimePoint createdAt, TimePoint lastOutputAt, bool hasReceivedOutput,
                                 Duration window = 2s);
    // Starts the companion program in the background; never raises.
    void SpawnWhatsDoneGenerator(const std::string& sessionId);

    // ---- Launch helpers.
    boost::asio::awaitable<std::vector<std::string>> DownloadAttachmentsAsync(std::string folder,
                                                                              std::vector<std::string> ids);

    // ---- Log definitions.
    template <class... Args>
    using Def = Platform::Log::LogDefinition<Args...>;
    using Level = Platform::Log::LogLevel;
    using Sv = std::string_view;

    static constexpr Def<Sv, Sv, Sv, Sv> LogLaunching{
        "LogLaunching", Level::Information, "Launching agent {AgentId} for {Repo} (effort={Effort}, model={Model})"};
    static constexpr Def<Sv, int, Sv, Sv> LogAgentSpawned{
        "LogAgentSpawned", Level::Information,
        "Agent {AgentId} spawned (PID={Pid}, worktree={Worktree}, claude={ClaudePath})"};
    static constexpr Def<Sv, std::optional<int>> LogAgentExited{"LogAgentExited", Level::Information,
                                                                "Agent {AgentId} exited with code {ExitCode}"};
    static constexpr Def<Sv> LogStopping{"LogStopping", Level::Information, "Stopping agent {AgentId}"};
    static constexpr Def<Sv> LogAttachmentDownloadFailed{
        "LogAttachmentDownloadFailed", Level::Warning,
        "Failed to download launch attachments for agent {AgentId} (continuing)"};
    static constexpr Def<Sv> LogOutputReadError{"LogOutputReadError", Level::Warning,
                                                "Error reading output for agent {AgentId}"};
    static constexpr Def<Sv, std::optional<int>, Sv> LogStartupFailed{
        "LogStartupFailed", Level::Warning, "Agent {AgentId} failed during startup (exit code {ExitCode}): {Reason}"};
    static constexpr Def<Sv> LogReRegisterFailed{"LogReRegisterFailed", Level::Warning,
                                                 "Failed to re-register agent {AgentId}"};
    static constexpr Def<Sv, double, int, bool> LogAgentStuck{
        "LogAgentStuck", Level::Warning,
        "Agent {AgentId} stuck in Starting for {Seconds:F1}s with no output (PID={Pid}, exited={Exited}), terminating"};
    static constexpr Def<Sv, Sv> LogCleanupStepFailed{"LogCleanupStepFailed", Level::Warning,
                                                      "Error {Step} for agent {AgentId}"};
    static constexpr Def<Sv> LogPrepareSoftFailure{"LogPrepareSoftFailure", Level::Warning,
                                                   "Launcher Prepare soft-failure for agent {AgentId} (continuing)"};
    static constexpr Def<Sv> LogLaunchFailed{"LogLaunchFailed", Level::Error, "Failed to launch agent {AgentId}"};
    static constexpr Def<Sv> LogBackgroundWorkFailed{"LogBackgroundWorkFailed", Level::Error,
                                                     "Background {Work} failed"};
    static constexpr Def<Sv> LogCleanupError{"LogCleanupError", Level::Error,
                                             "Error during cleanup of agent {AgentId}"};
    static constexpr Def<Sv> LogStopError{"LogStopError", Level::Error, "Error stopping agent {AgentId}"};
    static constexpr Def<Sv> LogGracefulExitFailed{
        "LogGracefulExitFailed", Level::Warning, "Graceful /exit failed for agent {AgentId}; falling back to SIGTERM"};
    static constexpr Def<Sv> LogEndSessionFailed{
        "LogEndSessionFailed", Level::Warning,
        "Failed to end session for agent {AgentId} (server may not record SessionEnded)"};
    static constexpr Def<Sv, int> LogWhatsDoneSpawned{
        "LogWhatsDoneSpawned", Level::Information, "Spawned what's-done generator for session {SessionId} (PID {Pid})"};
    static constexpr Def<Sv> LogWhatsDoneSpawnFailed{"LogWhatsDoneSpawnFailed", Level::Warning,
                                                     "Failed to spawn what's-done generator for session {SessionId}"};
    static constexpr Def<Sv> LogRepoPathPersistFailed{"LogRepoPathPersistFailed", Level::Debug,
                                                      "Failed to persist repo path for agent {AgentId}"};
    static constexpr Def<double, Sv> LogGracefulExitTimedOut{
        "LogGracefulExitTimedOut", Level::Warning,
        "Graceful /exit window of {Seconds}s elapsed for agent {AgentId} without claude exiting; falling back to "
        "SIGTERM"};
    // What a stuck terminal or a lost connection costs.
    static constexpr Def<Sv, double> LogInputDropped{
        "LogInputDropped", Level::Warning,
        "Input for agent {AgentId} dropped: its program read nothing for {Seconds}s"};
    static constexpr Def<Sv> LogInputForStoppingAgentDropped{"LogInputForStoppingAgentDropped", Level::Information,
                                                             "Input for agent {AgentId} dropped: it is stopping"};
    static constexpr Def<double> LogCleanupsStillUnderWay{
        "LogCleanupsStillUnderWay", Level::Warning,
        "Clean-ups of agents still under way after {Seconds}s; shutting down without them"};
    static constexpr Def<Sv, Sv> LogStatusReportFailed{
        "LogStatusReportFailed", Level::Warning, "Failed to report status {Status} of agent {AgentId} (continuing)"};

    static constexpr Def<> LogHeartbeatTickFaulted{"LogHeartbeatTickFaulted", Level::Warning,
                                                   "Heartbeat tick faulted — continuing loop"};

private:
    AgentOrchestrator(std::shared_ptr<const DaemonConfig> config, std::shared_ptr<IAgentHubPort> hub,
                      std::shared_ptr<WorktreeManager> worktrees, std::shared_ptr<RepoMatcher> repoMatcher,
                      std::shared_ptr<Pty::IPtyProcessFactory> ptyFactory,
                      std::shared_ptr<LocalPermissionBridge> bridge, Launchers launchers, Platform::Log::Logger logger,
                      Platform::Async::IClock& clock, AgentOrchestratorOptions options,
                      Platform::Async::CancelToken stopping);
    void AttachHandlers();
    void StartLoops();

    // ---- The agent map.
    // The record replaced under the same id, if any.
    AgentPtr Store(const AgentPtr& agent);
    // True when `agent` itself was there (a newer record under its id stays).
    bool RemoveIfSame(const AgentPtr& agent);
    std::vector<AgentPtr> Snapshot() const;
    std::vector<AgentPtr> LiveSnapshot() const;
    IHostedAgentLauncher* LauncherFor(std::string_view vendor) const;
    // An absolute program path, for a vendor the registration announced (any, before one is set).
    bool IsAnnouncedProgram(std::string_view vendor, std::string_view cliPath) const;

    // ---- Relay and lifecycle pieces.
    boost::asio::awaitable<void> ReadAgentOutputAsync(AgentPtr agent);
    boost::asio::awaitable<void> StopAsync(AgentPtr agent);
    boost::asio::awaitable<void> EndSessionAsync(AgentPtr agent);
    boost::asio::awaitable<void> CleanupRecordAsync(AgentPtr agent);
    boost::asio::awaitable<void> RetireAsync(AgentPtr agent);
    // Until every clean-up begun before now has ended, or DisposalCleanupWait has passed (logged).
    boost::asio::awaitable<void> WaitForCleanupsUnderWayAsync();
    // Writes within InputWriteBound; false (logged) when the program took nothing in time.
    boost::asio::awaitable<bool> BoundedWriteAsync(const AgentPtr& agent, std::vector<std::uint8_t> bytes);
    // False (logged) when a stop has begun: what is typed then would land inside its "/exit".
    bool AcceptsInput(const AgentPtr& agent) const;
    boost::asio::awaitable<void> RunLauncherCleanupAsync(IHostedAgentLauncher& launcher, const AgentInstance& agent,
                                                         std::string_view step);
    boost::asio::awaitable<void> LaunchFailedQuietlyAsync(std::string agentId, std::string reason);
    void ReportInBackground(boost::asio::awaitable<void> call);
    void StartInBackground(std::function<boost::asio::awaitable<void>()> work, std::string_view what);

    // ---- Loops.
    boost::asio::awaitable<void> RunHeartbeatLoopAsync(Platform::Async::CancelToken token);
    boost::asio::awaitable<void> RunDaemonHeartbeatLoopAsync(Platform::Async::CancelToken token);
    // Every live agent, or only those whose output waits for a replay.
    boost::asio::awaitable<void> ReRegisterAgentsAsync(bool onlyStalled);
    // After a tick that found this connection known to the server: re-announces, in the
    // background, the live agents whose output still waits for a replay.
    void ResumeStalledRelays();
    boost::asio::awaitable<void> ResumeStalledRelaysAsync();
    // The registration and status that come before an agent's replayed history.
    boost::asio::awaitable<void> AnnounceAgainAsync(AgentPtr agent);

    const std::shared_ptr<const DaemonConfig> config_;
    const std::shared_ptr<IAgentHubPort> hub_;
    const std::shared_ptr<WorktreeManager> worktrees_;
    const std::shared_ptr<RepoMatcher> repoMatcher_;
    const std::shared_ptr<Pty::IPtyProcessFactory> ptyFactory_;
    const std::shared_ptr<LocalPermissionBridge> bridge_;
    const Launchers launchers_;
    Platform::Log::Logger logger_;
    AgentOrchestratorOptions options_;
    Platform::Async::IClock& clock_;
    boost::asio::any_io_executor executor_;
    AttachmentDownloader attachments_;

    // Linked to the host's stopping signal; disposal fires it.
    Platform::Async::CancelSource cancel_;
    Platform::Async::PeriodicTimer heartbeatTimer_;
    Platform::Async::PeriodicTimer daemonHeartbeatTimer_;

    // A resumption pass is under way.
    std::atomic<bool> resumingRelays_{false};

    mutable std::mutex mapMutex_;
    std::map<std::string, AgentPtr, std::less<>> agents_;

    // Clean-ups under way, each set when it ends, so that disposal can wait for those it did not
    // start (a record leaves the map when its clean-up begins). Guarded by its mutex.
    std::mutex cleanupsMutex_;
    std::map<const AgentInstance*, std::shared_ptr<Platform::Async::OneShot<void>>> cleanupsUnderWay_;
};

}  // namespace Velmorant::Cli::Daemon::Services
