// ServerConnection: the daemon's one hub connection to the server: the server's commands and
// requests in (ServerConnectionHandlers.cpp), a wrapper per daemon-to-server method
// (ServerConnectionCalls.cpp), connect with retry, registration and re-registration; it owns the
// agent-run event sender. Thread-safe: every member may be called from any thread; events and
// slots lock themselves, the hub client serialises its own writes.
#pragma once

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "Velmorant.Cli.Core/Eval/EvalCommands.hpp"
#include "platform/async/Backoff.hpp"
#include "platform/async/TaskGroup.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/signalr/HubConnection.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Hub/AgentRunEventSender.hpp"
#include "platform/async/AsyncEvent.hpp"
#include "platform/async/HandlerSlot.hpp"
#include "velmorant-daemon/Services/Hub/IDaemonHeartbeatPort.hpp"
#include "velmorant-daemon/Services/Bridge/IPermissionRequester.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmorant::Cli::Daemon::Services {

using namespace std::chrono_literals;
using Platform::Async::AsyncEvent;
using Platform::Async::Event;
using Platform::Async::HandlerSlot;

// What the connection takes from its surroundings; every member has a working default.
struct ServerConnectionOptions {
    // Null: the shared thread pool.
    boost::asio::any_io_executor Executor;
    // The bearer token for the hub and the event posts, asked afresh every time; none sends no
    // token. Empty: no token is ever sent.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> AccessTokenSource;
    // The known repository paths, newest first (the known-repositories store's). Empty: none.
    std::function<boost::asio::awaitable<std::vector<std::string>>()> KnownRepoPaths;
};

class ServerConnection final : public IDaemonHeartbeatPort,
                               public IPermissionRequester,
                               public std::enable_shared_from_this<ServerConnection> {
public:
    using Text = Core::Text;
    using Duration = Platform::Async::IClock::Duration;

    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.ServerConnection";
    static constexpr std::string_view HubPath = "/hubs/sessions";
    static constexpr std::size_t EventQueueCapacity = AgentRunEventSender::QueueCapacity;
    static constexpr auto KeepAliveInterval = 7s;
    static constexpr auto ForceReconnectStopBound = 5s;
    static constexpr Platform::Log::LogDefinition<std::int64_t> LogForceReconnectAbandoned{
        "LogForceReconnectAbandoned", Platform::Log::LogLevel::Warning,
        "ForceReconnectAsync: StopAsync exceeded {Seconds} s — abandoning wait"};
    // As long as the hub handshake may take: a server that keeps the connection alive but leaves
    // DaemonConnect unanswered would otherwise hold the registration for ever.
    static constexpr auto RegistrationTimeout = 15s;

    // The delays of the hub client's reconnects and of ConnectWithRetryAsync: 1, 2, 5, 10, then 30 s
    // for every later retry; never gives up.
    class RetryPolicy {
    public:
        [[nodiscard]] static Platform::Async::Backoff Delays();
        // 0 for the first retry.
        [[nodiscard]] std::optional<Duration> NextRetryDelay(int previousRetryCount) const;

    private:
        Platform::Async::Backoff delays_ = Delays();
    };

    using PendingEvent = AgentRunEventSender::PendingEvent;

    // Builds the hub connection and attaches every server-to-daemon handler; connects nothing.
    // The handlers hold the connection weakly, so keep the returned pointer until DisposeAsync.
    // The configuration is shared: a registration still under way at shutdown may read it after
    // its creator's frame has ended. `clock` runs the connect retries, the event retries and the
    // forced reconnect's bound, `hubClock` the hub client's own timers (keep-alive, time-outs,
    // reconnect delays) and the event posts' HTTP time-out; both must outlive the connection.
    static std::shared_ptr<ServerConnection> Create(std::shared_ptr<const DaemonConfig> config,
                                                    Platform::Log::LoggerFactory& loggerFactory,
                                                    Platform::Log::Logger logger, Platform::Async::IClock& clock,
                                                    Platform::Async::IClock& hubClock,
                                                    ServerConnectionOptions options = {});
    ~ServerConnection() override;
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // ---- The server's commands: each subscriber is awaited, one command at a time.
    AsyncEvent<Core::LaunchAgentCommand> OnLaunchAgent;
    AsyncEvent<std::string> OnStopAgent;
    AsyncEvent<Core::SendInputCommand> OnSendInput;
    AsyncEvent<std::string, std::string> OnSendSpecialKey;
    AsyncEvent<Core::ResizeTerminalCommand> OnResizeTerminal;

    // ---- The server's requests: one handler each; an empty slot gets the default answer.
    HandlerSlot<std::function<boost::asio::awaitable<Core::PrepareResult>(Core::PrepareEvalCommand)>>
        PrepareEvalHandler;
    HandlerSlot<std::function<boost::asio::awaitable<Core::QuestionResult>(Core::RunQuestionCommand)>>
        RunQuestionHandler;
    HandlerSlot<std::function<boost::asio::awaitable<Core::FinalizeResult>(Core::FinalizeEvalCommand)>>
        FinalizeEvalHandler;
    HandlerSlot<std::function<boost::asio::awaitable<void>(Core::CancelEvalCommand)>> CancelEvalHandler;
    HandlerSlot<std::function<boost::asio::awaitable<std::vector<std::string>>(Core::FindRepoForRemoteRequest)>>
        FindRepoForRemoteHandler;
    HandlerSlot<std::function<std::vector<std::string>()>> LiveAgentIdsProvider;

    // The server's reason text; raised once per rejected registration.
    Event<std::string> OnNameInUse;
    // After a lost or closed connection is registered again.
    AsyncEvent<> OnReconnectedCallback;

    // ---- Connection.
    // Stores the stopping signal, starts the event sender once, then ConnectWithRetryAsync.
    boost::asio::awaitable<void> ConnectAsync(Platform::Async::CancelToken stopping);
    // Completes once registered; fails with the cancellation or the name-in-use error. An attempt
    // whose registration went unanswered stops the connection, so the next one negotiates anew.
    boost::asio::awaitable<void> ConnectWithRetryAsync(Platform::Async::CancelToken token);
    // On a name rejection: logs, raises OnNameInUse and fails with the server's error. Fails with
    // Platform::Async::TimeoutException when the server has not answered within RegistrationTimeout.
    boost::asio::awaitable<void> RegisterDaemon() override;
    boost::asio::awaitable<std::vector<std::string>> MergeRepoPathsAsync();
    // Never fails; a failure is logged at Debug.
    boost::asio::awaitable<void> UpdateRepoPathsAsync();
    boost::asio::awaitable<bool> PingAsync(Platform::Async::CancelToken token) override;
    // Stops the hub connection (waiting at most 5 s) so that the closed handler reconnects.
    boost::asio::awaitable<void> ForceReconnectAsync() override;
    // Stops everything for good: closes the event queue, waits for the sender and for the
    // reconnect handlers under way, disposes the hub.
    boost::asio::awaitable<void> DisposeAsync();

    [[nodiscard]] static bool IsNameInUse(const std::exception_ptr& error) noexcept;
    [[nodiscard]] Platform::SignalR::HubConnectionState State() const;
    // Counts lost connections (a reconnect under way, or a close), each known before the next
    // connection is made, so a caller can tell output sent before a loss from output sent after.
    [[nodiscard]] std::uint64_t ConnectionLosses() const noexcept { return connectionLosses_.load(); }
    // "<server URL without trailing slashes>/hubs/sessions".
    [[nodiscard]] static std::string HubUrlFor(std::string_view serverUrl);
    // "<server URL without trailing slashes>/api/agent-runs/<agent id as one path segment>/events".
    [[nodiscard]] static std::string EventsUrlFor(std::string_view serverUrl, std::string_view agentId);
    // "<kernel name> <release> <version> <architecture>", e.g. "Linux 6.1.0 #1 SMP X64".
    [[nodiscard]] static std::string PlatformText();

    // ---- Daemon-to-server wrappers; failures of the hub client reach the caller.
    boost::asio::awaitable<void> AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                      Text repoPath);
    boost::asio::awaitable<void> AgentStatusChangedAsync(Text agentId, Text status, Text sessionId);
    boost::asio::awaitable<void> AgentUnregisteredAsync(Text agentId);
    boost::asio::awaitable<void> LaunchFailedAsync(Text agentId, Text reason);
    // Tool input and suggestions are passed on as they are (null when absent).
    boost::asio::awaitable<Core::PermissionDecision> RequestPermissionAsync(
        Text sessionId, Text toolName, Core::RawJson toolInput, Core::RawJson permissionSuggestions,
        Platform::Async::CancelToken token) override;
    // Null when the server answered null.
    boost::asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> EndAgentSessionAsync(Text agentId, Text reason);
    boost::asio::awaitable<void> SendTerminalOutputAsync(Text agentId, Text base64Data);
    boost::asio::awaitable<void> EvalStartedAsync(Text evalRunId, Text sessionId, Text judgeModel,
                                                  std::int32_t totalQuestions);
    boost::asio::awaitable<void> EvalQuestionStartedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                          std::int32_t total, Text category, Text questionId);
    boost::asio::awaitable<void> EvalQuestionCompletedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                            std::int32_t total, Text category, Text questionId,
                                                            std::int32_t score, Text verdict);
    boost::asio::awaitable<void> EvalQuestionFailedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                         std::int32_t total, Text category, Text questionId,
                                                         Text reason);
    boost::asio::awaitable<void> EvalFinishedAsync(Text evalRunId, Text sessionId, std::int32_t overallScore,
                                                   Text summary);
    boost::asio::awaitable<void> EvalFailedAsync(Text evalRunId, Text sessionId, Text reason);
    boost::asio::awaitable<void> EvalRetrospectiveStartedAsync(Text sessionId, Text evalRunId);
    boost::asio::awaitable<void> EvalRetrospectiveCompletedAsync(Text sessionId, Text evalRunId);
    boost::asio::awaitable<void> EvalRetrospectiveFailedAsync(Text sessionId, Text evalRunId, Text reason);

    // ---- Agent-run events.
    // Never waits and never fails; once the queue is closed the event is ignored. When full, the
    // oldest waiting event makes room.
    void AppendAgentRunEventAsync(std::string agentId, Core::AgentRunEventData event) {
        events_->Append(std::move(agentId), std::move(event));
    }
    // The one sender; ends when the token fires or the queue is closed and empty.
    boost::asio::awaitable<void> ProcessEventQueueAsync(Platform::Async::CancelToken stopping) {
        return events_->RunAsync(std::move(stopping));
    }
    [[nodiscard]] std::size_t QueuedEventCount() const { return events_->QueuedCount(); }

    // ---- Log definitions.
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogNameInUse{
        "LogNameInUse", Platform::Log::LogLevel::Error,
        "Daemon name '{Name}' is already in use by another live daemon on this account. Server rejected DaemonConnect: "
        "{Reason}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogConnecting{
        "LogConnecting", Platform::Log::LogLevel::Information, "Connecting to {Url}..."};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogConnected{
        "LogConnected", Platform::Log::LogLevel::Information, "Connected and registered as '{Name}'"};
    static constexpr Platform::Log::LogDefinition<int, int> LogConnectionAttemptFailed{
        "LogConnectionAttemptFailed", Platform::Log::LogLevel::Warning,
        "Connection attempt {Attempt} failed, retrying in {Delay}s"};
    static constexpr Platform::Log::LogDefinition<> LogConnectionClosed{
        "LogConnectionClosed", Platform::Log::LogLevel::Warning, "SignalR connection closed, will reconnect"};
    static constexpr Platform::Log::LogDefinition<> LogReconnected{
        "LogReconnected", Platform::Log::LogLevel::Information, "Reconnected to server, re-registering daemon"};
    static constexpr Platform::Log::LogDefinition<> LogRepoPathUpdateFailed{
        "LogRepoPathUpdateFailed", Platform::Log::LogLevel::Debug, "Failed to update repo paths on server"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogHandlerThrew{
        "LogHandlerThrew", Platform::Log::LogLevel::Error, "Hub method '{Method}' handler threw — invocation dropped"};

private:
    // Reads the server's calls into the events and slots above; the table is in
    // ServerConnectionHandlers.cpp.
    struct Dispatch;
    friend struct Dispatch;

    ServerConnection(std::shared_ptr<const DaemonConfig> config, Platform::Log::LoggerFactory& loggerFactory,
                     Platform::Log::Logger logger, Platform::Async::IClock& clock, Platform::Async::IClock& hubClock,
                     ServerConnectionOptions options);
    void AttachHandlers();

    template <class... Args>
    boost::asio::awaitable<void> SafeInvoke(std::string_view method, const AsyncEvent<Args...>& event, Args... args);

    boost::asio::awaitable<void> OnReconnected(std::string connectionId);
    boost::asio::awaitable<void> OnClosed(std::exception_ptr error);
    // Stops a connection whose registration went unanswered; the close it causes is the connect
    // loop's own, which OnClosed leaves to that loop.
    boost::asio::awaitable<void> StopForFreshAttemptAsync();
    // True (once) for a close that StopForFreshAttemptAsync caused.
    bool TakeOwnClose();

    // "Invoke" waits for the server's completion; "Send" only for the write.
    enum class CallKind { Invoke, Send };
    // The one call of every record wrapper: the record as the method's one argument, under the
    // stopping signal.
    template <class Record>
    boost::asio::awaitable<void> CallAsync(CallKind kind, std::string_view method, Record record);
    boost::asio::awaitable<Core::RawJson> InvokeAsync(
        std::string_view method, Platform::SignalR::HubArguments arguments, Platform::Async::CancelToken token,
        Platform::SignalR::QueuePlace place = Platform::SignalR::QueuePlace::InTurn);
    // Under the stopping signal.
    boost::asio::awaitable<Core::RawJson> InvokeAsync(std::string_view method,
                                                      Platform::SignalR::HubArguments arguments);
    [[nodiscard]] Platform::Async::CancelToken Stopping() const { return lifetime_.Token(); }

    const std::shared_ptr<const DaemonConfig> configHolder_;
    const DaemonConfig& config_;
    Platform::Log::Logger logger_;
    Platform::Log::Logger hubLogger_;
    ServerConnectionOptions options_;
    boost::asio::any_io_executor executor_;
    Platform::Async::IClock& clock_;
    std::shared_ptr<Platform::SignalR::HubConnection> hub_;

    // Fires with the stopping signal given to ConnectAsync, and at disposal.
    Platform::Async::CancelSource lifetime_;
    std::mutex stoppingMutex_;
    Platform::Async::CancelRegistration stoppingLink_;

    std::atomic<std::int32_t> disposing_{0};
    std::atomic<std::uint64_t> connectionLosses_{0};
    // Closes still to come from StopForFreshAttemptAsync. A started connection ends with exactly one
    // close event, so each stop of one that is up is matched by one close.
    std::atomic<int> ownCloses_{0};
    std::shared_ptr<AgentRunEventSender> events_;
    // The connection's own work that the hub client runs detached (the reconnect handlers):
    // DisposeAsync waits for it, so none of it outlives the connection's owner. Once disposal
    // began, such work is not started.
    Platform::Async::TaskGroup work_;
};

}  // namespace Velmorant::Cli::Daemon::Services
