// Construction, connecting, registering, reconnecting and disposal of ServerConnection; see
// ServerConnection.hpp.
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/async/AwaitAbandonable.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/Retry.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/async/WithCancel.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/log/ExceptionText.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "velmorant-daemon/Services/Hub/HubArgumentJson.hpp"
#include "velmorant-daemon/Services/Hub/NameInUse.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <stdexcept>

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Core::VelmorantJsonContext;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;
using Platform::Async::TimeoutException;
using Platform::SignalR::HubArguments;
using Platform::SignalR::HubConnectionState;

namespace {

template <class Error>
bool Holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool IsCancellation(const std::exception_ptr& error) { return Holds<OperationCancelledException>(error); }
bool IsTimeout(const std::exception_ptr& error) { return Holds<TimeoutException>(error); }

std::string_view ArchitectureName() {
#if defined(__x86_64__)
    return "X64";
#elif defined(__aarch64__)
    return "Arm64";
#elif defined(__i386__)
    return "X86";
#elif defined(__arm__)
    return "Arm";
#elif defined(__s390x__)
    return "S390x";
#elif defined(__powerpc64__)
    return "Ppc64le";
#elif defined(__riscv) && __riscv_xlen == 64
    return "RiscV64";
#elif defined(__loongarch64)
    return "LoongArch64";
#else
    return "Unknown";
#endif
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

Platform::Async::Backoff ServerConnection::RetryPolicy::Delays() {
    return Platform::Async::Backoff::Table({1s, 2s, 5s, 10s, 30s});
}

std::optional<ServerConnection::Duration> ServerConnection::RetryPolicy::NextRetryDelay(int previousRetryCount) const {
    return delays_.DelayFor(static_cast<std::size_t>(std::max(previousRetryCount, 0)));
}

std::shared_ptr<ServerConnection> ServerConnection::Create(std::shared_ptr<const DaemonConfig> config,
                                                           Platform::Log::LoggerFactory& loggerFactory,
                                                           Platform::Log::Logger logger, Platform::Async::IClock& clock,
                                                           Platform::Async::IClock& hubClock,
                                                           ServerConnectionOptions options) {
    std::shared_ptr<ServerConnection> connection(
        new ServerConnection(std::move(config), loggerFactory, std::move(logger), clock, hubClock, std::move(options)));
    connection->AttachHandlers();
    return connection;
}

ServerConnection::ServerConnection(std::shared_ptr<const DaemonConfig> config,
                                   Platform::Log::LoggerFactory& loggerFactory, Platform::Log::Logger logger,
                                   Platform::Async::IClock& clock, Platform::Async::IClock& hubClock,
                                   ServerConnectionOptions options)
    : configHolder_(std::move(config)),
      config_(*configHolder_),
      logger_(std::move(logger)),
      hubLogger_(loggerFactory.CreateLogger("Platform.SignalR.HubConnection")),
      options_(std::move(options)),
      executor_(options_.Executor ? options_.Executor : Platform::Async::SharedExecutor()),
      clock_(clock),
      events_(std::make_shared<AgentRunEventSender>(executor_, clock_, hubClock, config_.ServerUrl,
                                                    options_.AccessTokenSource, logger_)) {
    Platform::SignalR::HubConnectionOptions hub;
    hub.Url = HubUrlFor(config_.ServerUrl);
    // Asked on every start and reconnect; its error fails that attempt. Without one, no token.
    if (options_.AccessTokenSource) hub.AccessToken = options_.AccessTokenSource;
    hub.Reconnect = [policy = RetryPolicy{}](int previousRetryCount) {
        return policy.NextRetryDelay(previousRetryCount);
    };
    hub.KeepAliveInterval = KeepAliveInterval;
    hub.Logger = hubLogger_;
    hub_ = Platform::SignalR::HubConnection::Create(executor_, hubClock, std::move(hub));
}

ServerConnection::~ServerConnection() {
    std::lock_guard lock(stoppingMutex_);
    stoppingLink_.Reset();
}

// ---- Texts ------------------------------------------------------------------------------------

bool ServerConnection::IsNameInUse(const std::exception_ptr& error) noexcept { return Services::IsNameInUse(error); }

HubConnectionState ServerConnection::State() const { return hub_->State(); }

std::string ServerConnection::HubUrlFor(std::string_view serverUrl) {
    return Core::Config::ProfileResolver::RemoveTrailingSlashes(serverUrl) + std::string(HubPath);
}

std::string ServerConnection::EventsUrlFor(std::string_view serverUrl, std::string_view agentId) {
    return AgentRunEventSender::EventsUrlFor(serverUrl, agentId);
}

std::string ServerConnection::PlatformText() {
    utsname names{};
    std::string description = "Linux";
    if (::uname(&names) == 0) {
        description = fmt::format("{} {} {}", names.sysname, names.release, names.version);
    }
    return fmt::format("{} {}", description, ArchitectureName());
}

// ---- Connecting and registering ---------------------------------------------------------------

asio::awaitable<void> ServerConnection::ConnectAsync(CancelToken stopping) {
    {
        std::lock_guard lock(stoppingMutex_);
        stoppingLink_ = stopping.Register([this] { lifetime_.Cancel(); });
    }
    events_->Start(Stopping());
    auto token = Stopping();
    co_await ConnectWithRetryAsync(token);
}

asio::awaitable<void> ServerConnection::ConnectWithRetryAsync(CancelToken token) {
    token.ThrowIfCancellationRequested();
    bool registering = false;
    auto connect = [&]() -> asio::awaitable<void> {
        LogConnecting(logger_, config_.ServerUrl);
        registering = false;
        // After a failed registration the connection is still up, and the hub client refuses to
        // start a started connection: such an attempt only registers again.
        if (hub_->State() != HubConnectionState::Connected) {
            co_await hub_->StartAsync(token);
        }
        registering = true;
        co_await RegisterDaemon();
        LogConnected(logger_, config_.Name);
    };
    auto failed = [&](std::exception_ptr failure, Duration delay, std::size_t attempts) -> asio::awaitable<void> {
        if (token.IsCancellationRequested()) {
            // A stop often surfaces as the transport failure it caused; that is no failed attempt.
            if (IsCancellation(failure)) std::rethrow_exception(failure);
            throw OperationCancelledException(token);
        }
        if (IsNameInUse(failure)) std::rethrow_exception(failure);
        // Unlike a refusal, silence says nothing of the connection: it may be dead with the
        // server's pings still arriving. The next attempt starts on a fresh one.
        if (registering && IsTimeout(failure)) co_await StopForFreshAttemptAsync();
        LogConnectionAttemptFailed(logger_, failure, static_cast<int>(attempts),
                                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    };
    co_await Platform::Async::RetryAsync(RetryPolicy::Delays(), std::move(connect), std::move(failed), clock_, token);
}

asio::awaitable<void> ServerConnection::RegisterDaemon() {
    auto repoPaths = co_await MergeRepoPathsAsync();
    std::vector<std::string> liveAgentIds;
    if (auto provider = LiveAgentIdsProvider.Get()) liveAgentIds = provider();

    Core::DaemonConnect registration;
    registration.Name = config_.Name;
    registration.Platform = PlatformText();
    registration.RepoPaths = TextList(repoPaths);
    registration.MaxAgents = config_.MaxConcurrentAgents;
    registration.LiveAgentIds = TextList(liveAgentIds);
    registration.InstanceId = config_.InstanceId;
    registration.Version = config_.Version;
    if (config_.SupportedVendors) registration.SupportedVendors = TextList(*config_.SupportedVendors);

    std::exception_ptr failure;
    try {
        HubArguments arguments{Argument(registration)};
        co_await Platform::Async::WithTimeoutAsync(
            [&](CancelToken bounded) { return InvokeAsync("DaemonConnect", std::move(arguments), bounded); },
            RegistrationTimeout, clock_,
            [] {
                return TimeoutException(fmt::format("The server did not answer DaemonConnect within {} s.",
                                                    std::chrono::seconds(RegistrationTimeout).count()));
            },
            Stopping());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && IsNameInUse(failure)) {
        const auto reason = Platform::Log::ExceptionMessage(failure);
        LogNameInUse(logger_, config_.Name, reason);
        OnNameInUse.Invoke(reason);
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::vector<std::string>> ServerConnection::MergeRepoPathsAsync() {
    std::vector<std::string> paths;
    if (options_.KnownRepoPaths) paths = co_await options_.KnownRepoPaths();
    // Ordinal comparison, as the known-repositories store compares paths on Linux.
    for (const auto& pattern : config_.AllowedRepos) {
        std::string_view path = pattern;
        while (!path.empty() && (path.back() == '/' || path.back() == '*')) path.remove_suffix(1);
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    }
    co_return paths;
}

asio::awaitable<void> ServerConnection::UpdateRepoPathsAsync() {
    try {
        auto paths = co_await MergeRepoPathsAsync();
        HubArguments arguments{Argument(TextList(paths))};
        co_await InvokeAsync("DaemonUpdateRepoPaths", std::move(arguments));
    } catch (...) {
        LogRepoPathUpdateFailed(logger_, std::current_exception());
    }
}

asio::awaitable<bool> ServerConnection::PingAsync(CancelToken token) {
    HubArguments none;
    // Ahead of the agents' output: a hundred flooding agents keep some 17 MB waiting to be written,
    // seconds on a fast link and more than the ping's deadline on a slow one.
    auto result = co_await InvokeAsync("DaemonPing", std::move(none), token, Platform::SignalR::QueuePlace::Ahead);
    co_return VelmorantJsonContext::Hub().Boolean().Deserialize(result.Text());
}

asio::awaitable<void> ServerConnection::ForceReconnectAsync() {
    auto stopping = Stopping();
    std::vector<CancelToken> parents{stopping};
    auto bound = CancelSource::CreateLinked(parents);
    bound.CancelAfter(ForceReconnectStopBound, clock_);
    // The stop goes on in the background when this stops waiting for it.
    // Made outside the co_await: g++ 12 may destroy a co_await's temporaries twice, which the
    // captured hub does not survive.
    auto stopped = Platform::Async::AwaitAbandonableAsync(
        executor_, [hub = hub_] { return hub->StopAsync(); }, bound.Token());
    try {
        co_await std::move(stopped);
    } catch (const OperationCancelledException&) {
        // The stop's own failure, or the daemon's stop, is the caller's; only the bound is not.
        if (stopping.IsCancellationRequested() || !bound.Token().IsCancellationRequested()) throw;
        LogForceReconnectAbandoned(logger_,
                                   std::chrono::duration_cast<std::chrono::seconds>(ForceReconnectStopBound).count());
    }
}

asio::awaitable<void> ServerConnection::StopForFreshAttemptAsync() {
    // Connecting: another start is under way and ends without a close; Disconnected: nothing to stop.
    const auto state = hub_->State();
    if (state != HubConnectionState::Connected && state != HubConnectionState::Reconnecting) co_return;
    ownCloses_.fetch_add(1);
    co_await ForceReconnectAsync();
}

bool ServerConnection::TakeOwnClose() {
    auto expected = ownCloses_.load();
    while (expected > 0 && !ownCloses_.compare_exchange_weak(expected, expected - 1)) {
    }
    return expected > 0;
}

asio::awaitable<void> ServerConnection::OnReconnected(std::string) {
    LogReconnected(logger_);
    co_await RegisterDaemon();
    co_await OnReconnectedCallback.InvokeAsync();
}

asio::awaitable<void> ServerConnection::OnClosed(std::exception_ptr error) {
    connectionLosses_.fetch_add(1);
    auto stopping = Stopping();
    if (disposing_.load() == 1 || stopping.IsCancellationRequested()) co_return;
    // The connect loop that stopped it is on its way to a fresh connection; a second loop would
    // only register twice.
    if (TakeOwnClose()) co_return;
    LogConnectionClosed(logger_, error);
    std::exception_ptr failure;
    try {
        co_await ConnectWithRetryAsync(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if ((IsCancellation(failure) && stopping.IsCancellationRequested()) || IsNameInUse(failure)) co_return;
        std::rethrow_exception(failure);
    }
    co_await OnReconnectedCallback.InvokeAsync();
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
    if (disposing_.exchange(1) == 1) co_return;
    // Without this a sender retrying an event the server never takes would hold disposal for ever.
    lifetime_.Cancel();
    co_await events_->DisposeAsync();
    work_.Close();
    // Cancelled with the stopping signal above, so each ends soon.
    co_await work_.WaitAsync();
    co_await hub_->DisposeAsync();
    std::lock_guard lock(stoppingMutex_);
    stoppingLink_.Reset();
}

}  // namespace Velmorant::Cli::Daemon::Services
