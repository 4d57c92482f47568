// See ServerConnection.hpp.
#include "velmorant-daemon/Services/ServerConnection.hpp"

#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "Velmorant.Cli.Core/VelmorantJsonContext.hpp"
#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/log/ExceptionText.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "velmorant-daemon/Services/NameInUse.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <stdexcept>

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Core::VelmorantJsonContext;
using Platform::Async::AsyncSemaphore;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;
using Platform::SignalR::HubArguments;
using Platform::SignalR::HubConnectionState;

namespace {

// Goes through the shared hub JSON context and then parses the text again, because hub arguments
// and request results travel as raw JSON. A value that is raw JSON already is passed on without
// this step, as RequestPermissionAsync does with its tool input.
template <class T>
Core::RawJson Argument(const T& value) {
    return Core::RawJson::Parse(VelmorantJsonContext::Hub().For<T>().Serialize(value));
}

// The index is not checked here, so handlers call RequireArguments before they read. Malformed
// JSON surfaces as the deserializer's exception.
template <class T>
T ReadArgument(const HubArguments& arguments, std::size_t index) {
    return VelmorantJsonContext::Hub().For<T>().Deserialize(arguments[index].Text());
}

// The count must match exactly, so extra arguments are refused as well as missing ones. If
// "SendSpecialKey", which needs 2, arrives with 1, the text reads "The hub method 'SendSpecialKey'
// takes 2 argument(s); the server sent 1."
void RequireArguments(std::string_view method, const HubArguments& arguments, std::size_t count) {
    if (arguments.size() != count) {
        throw std::invalid_argument(
            fmt::format("The hub method '{}' takes {} argument(s); the server sent {}.", method, count, arguments.size()));
    }
}

// Copies the strings, so the caller's vector stays usable afterwards.
Core::List<Core::Text> TextList(const std::vector<std::string>& items) {
    std::vector<Core::Text> texts(items.begin(), items.end());
    return Core::MakeList(std::move(texts));
}

// The names are looked up by variant index, so their order must follow the order of the
// alternatives in AgentRunEventData. A fourth alternative without a name here would make at()
// throw std::out_of_range.
std::string_view EventTypeName(const Core::AgentRunEventData& event) {
    static constexpr std::array<std::string_view, 3> Names{"AgentRunStarted", "AgentRunStopped", "AgentRunHeartbeat"};
    return Names.at(event.index());
}

// Removes the whole run of slashes, so "host//" becomes "host" and a string of slashes alone
// becomes empty. The result is a view into the caller's text and must not outlive it.
std::string_view TrimTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// Cancellation can arrive as either of two unrelated exception types, depending on whether the
// async layer or the HTTP layer noticed it first. Rethrowing is how the type inside the pointer is
// found, so the pointer must not be null.
bool IsCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelledException&) {
        return true;
    } catch (const Platform::Http::HttpCancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}


// Chosen at compile time, so it describes the build and not the machine: a 32-bit x86 build on a
// 64-bit kernel reports "X86". A 32-bit RISC-V build falls through to "Unknown", since that branch
// also requires a register width of 64.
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

// The outcome of a hub stop that ForceReconnectAsync may stop waiting for.
struct StopOutcome {
    // Starts with no permits, so a waiter blocks until StopAndSignal releases one.
    AsyncSemaphore Finished{0};
    // Written before Finished is released, so it may be read only after a wait on Finished has
    // succeeded. Null then means the stop went well.
    std::exception_ptr Error;
};

// Both pointers are taken by value so that the coroutine frame keeps the hub and the outcome
// alive. ForceReconnectAsync may have returned long before the stop ends.
asio::awaitable<void> StopAndSignal(std::shared_ptr<Platform::SignalR::HubConnection> hub,
                                    std::shared_ptr<StopOutcome> outcome) {
    try {
        co_await hub->StopAsync();
    } catch (...) {
        outcome->Error = std::current_exception();
    }
    // Reached after success and after failure alike; otherwise the waiter would sit out its full
    // time limit when the stop throws.
    outcome->Finished.Release();
}

// One POST on its own strand, so the stopping signal's cancellation is emitted on the same strand
// that assigns and clears the request's cancellation slot.
asio::awaitable<Platform::Http::HttpResponse> PostOnStrandAsync(Platform::Http::HttpClient& client, std::string url,
                                                                std::string body, CancelToken stopping) {
    // Shared with the callback below, because a posted emit can still be queued when this
    // coroutine has finished and its frame is gone.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = co_await asio::this_coro::executor;
    auto registration = stopping.Register([signal, strand] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    });
    auto content = Platform::Http::HttpContent::Json(std::move(body));
    auto response = co_await client.PostAsync(std::move(url), std::move(content), signal->slot());
    co_return response;
}

// The lock turns the weak pointer into a strong one for the whole of the awaited body, so the
// connection cannot be destroyed halfway through a command. If it is already gone the command is
// dropped silently, since no result is owed.
template <class Body>
asio::awaitable<void> RunCommand(std::weak_ptr<ServerConnection> weak, std::string_view method, Body body,
                                 HubArguments arguments) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await body(*self, method, std::move(arguments));
}

// Works like RunCommand, except that the server is waiting for a value. A vanished connection
// therefore has to throw, as there is no result to give back.
template <class Body>
asio::awaitable<Core::RawJson> RunRequest(std::weak_ptr<ServerConnection> weak, std::string_view method, Body body,
                                          HubArguments arguments) {
    auto self = weak.lock();
    if (!self) throw std::runtime_error("The daemon's hub connection is shutting down.");
    auto result = co_await body(*self, method, std::move(arguments));
    co_return result;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

std::optional<ServerConnection::Duration> ServerConnection::RetryPolicy::NextRetryDelay(
    int previousRetryCount) const noexcept {
    // Clamping makes the last delay repeat for higher counts and maps a negative count to the
    // first delay. The function never returns an empty optional, so the policy itself never asks
    // for reconnecting to end.
    const auto index = static_cast<std::size_t>(std::clamp(previousRetryCount, 0, static_cast<int>(Delays.size()) - 1));
    return Delays[index];
}

// Construction has two steps because AttachHandlers calls weak_from_this(), which yields an empty
// pointer until a shared_ptr owns the object. Attaching inside the constructor would leave
// handlers that always find the connection gone.
std::shared_ptr<ServerConnection> ServerConnection::Create(const DaemonConfig& config,
                                                           Platform::Log::LoggerFactory& loggerFactory,
                                                           Platform::Log::Logger logger, ServerConnectionOptions options) {
    std::shared_ptr<ServerConnection> connection(
        new ServerConnection(config, loggerFactory, std::move(logger), std::move(options)));
    connection->AttachHandlers();
    return connection;
}

// The executor and clock initializers read options_, and members are initialized in declaration
// order, so options_ must stay declared ahead of both in the class. Nothing is contacted here;
// ConnectAsync opens the connection.
ServerConnection::ServerConnection(const DaemonConfig& config, Platform::Log::LoggerFactory& loggerFactory,
                                   Platform::Log::Logger logger, ServerConnectionOptions options)
    : config_(config), logger_(std::move(logger)),
      hubLogger_(loggerFactory.CreateLogger("Platform.SignalR.HubConnection")), options_(std::move(options)),
      executor_(options_.Executor ? options_.Executor : Platform::Async::SharedExecutor()),
      clock_(options_.Clock != nullptr ? *options_.Clock : Platform::Async::SystemClock::Instance()),
      senderEnded_(std::make_shared<AsyncSemaphore>(0)) {
    Platform::SignalR::HubConnectionOptions hub;
    hub.Url = HubUrlFor(config_.ServerUrl);
    // Asked on every start and reconnect; its error fails that attempt. Without one, no token.
    if (options_.AccessTokenSource) hub.AccessToken = options_.AccessTokenSource;
    // These are the hub client's own reconnects after a drop. ConnectWithRetryAsync takes its
    // waits from the same delay table.
    hub.Reconnect = [policy = RetryPolicy{}](int previousRetryCount) { return policy.NextRetryDelay(previousRetryCount); };
    hub.KeepAliveInterval = KeepAliveInterval;
    hub.Clock = options_.HubClock;
    // Captures a copy of the logger instead of this, so a log line written by the hub does not
    // depend on the connection still existing.
    hub.Log = [hubLogger = hubLogger_](Platform::SignalR::HubLogLevel level, std::string_view text) {
        using Platform::Log::LogLevel;
        using Platform::SignalR::HubLogLevel;
        // A level other than Debug, Information or Warning is logged as Error, so an added hub
        // level would show up loudly and not vanish.
        const auto mapped = level == HubLogLevel::Debug         ? LogLevel::Debug
                            : level == HubLogLevel::Information ? LogLevel::Information
                            : level == HubLogLevel::Warning     ? LogLevel::Warning
                                                                : LogLevel::Error;
        hubLogger.Write(mapped, 0, {}, text);
    };
    hub_ = Platform::SignalR::HubConnection::Create(executor_, std::move(hub));
}

ServerConnection::~ServerConnection() {
    // The callback behind the link holds a raw this pointer, so the link must be dropped while the
    // object is still whole. This also covers a connection destroyed without DisposeAsync.
    std::lock_guard lock(stoppingMutex_);
    stoppingLink_.Reset();
}

// Must run once the object is owned by a shared_ptr. The connection owns hub_ and hub_ stores
// these handlers, so capturing a shared_ptr here would form a cycle that keeps both alive.
void ServerConnection::AttachHandlers() {
    std::weak_ptr<ServerConnection> weak = weak_from_this();

    // The handlers hold the connection weakly: a call that arrives during disposal finds it gone.
    auto command = [weak](std::string_view method, auto body) {
        // This outer lambda is not a coroutine itself. It copies its captures into the parameters
        // of RunCommand, whose frame owns them, so the running command does not depend on the
        // lambda object. The method name stays a view, which is sound because the names are string
        // literals.
        return [weak, method, body](HubArguments arguments) { return RunCommand(weak, method, body, std::move(arguments)); };
    };
    auto request = [weak](std::string_view method, auto body) {
        return [weak, method, body](HubArguments arguments) { return RunRequest(weak, method, body, std::move(arguments)); };
    };

    // Argument checks and parsing happen outside SafeInvoke, so a malformed call fails towards the
    // hub client, while an exception from a subscriber is logged and ends there. The other
    // handlers that use SafeInvoke follow the same split.
    hub_->On("LaunchAgent", command("LaunchAgent", [](ServerConnection& self, std::string_view method,
                                                      HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::LaunchAgentCommand>(args, 0);
        co_await self.SafeInvoke(method, self.OnLaunchAgent, std::move(value));
    }));
    hub_->On("StopAgent", command("StopAgent", [](ServerConnection& self, std::string_view method,
                                                  HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 1);
        // A JSON null becomes an empty string, so subscribers always receive a plain string and
        // have to treat the empty id as unknown themselves.
        std::string agentId = ReadArgument<Core::Text>(args, 0).value_or("");
        co_await self.SafeInvoke(method, self.OnStopAgent, std::move(agentId));
    }));
    hub_->On("SendInput", command("SendInput", [](ServerConnection& self, std::string_view method,
                                                  HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::SendInputCommand>(args, 0);
        co_await self.SafeInvoke(method, self.OnSendInput, std::move(value));
    }));
    hub_->On("SendSpecialKey", command("SendSpecialKey", [](ServerConnection& self, std::string_view method,
                                                            HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 2);
        std::string agentId = ReadArgument<Core::Text>(args, 0).value_or("");
        std::string key = ReadArgument<Core::Text>(args, 1).value_or("");
        co_await self.SafeInvoke(method, self.OnSendSpecialKey, std::move(agentId), std::move(key));
    }));
    hub_->On("ResizeTerminal", command("ResizeTerminal", [](ServerConnection& self, std::string_view method,
                                                            HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::ResizeTerminalCommand>(args, 0);
        co_await self.SafeInvoke(method, self.OnResizeTerminal, std::move(value));
    }));
    hub_->OnRequest("PrepareEval", request("PrepareEval", [](ServerConnection& self, std::string_view method,
                                                             HubArguments args) -> asio::awaitable<Core::RawJson> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::PrepareEvalCommand>(args, 0);
        Core::PrepareResult result;
        // The handler is fetched once and the same object is tested and called, so replacing the
        // handler in between cannot lead to calling an empty one.
        if (auto handler = self.PrepareEvalHandler.Get()) {
            result = co_await handler(std::move(value));
        } else {
            // With no handler set, the server still gets an ordinary result marked as failed and
            // not a hub error. RunQuestion and FinalizeEval answer in the same way.
            result.Success = false;
            result.Error = "no handler";
        }
        co_return Argument(result);
    }));
    hub_->OnRequest("RunQuestion", request("RunQuestion", [](ServerConnection& self, std::string_view method,
                                                             HubArguments args) -> asio::awaitable<Core::RawJson> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::RunQuestionCommand>(args, 0);
        Core::QuestionResult result;
        if (auto handler = self.RunQuestionHandler.Get()) {
            result = co_await handler(std::move(value));
        } else {
            result.Success = false;
            result.Error = "no handler";
        }
        co_return Argument(result);
    }));
    hub_->OnRequest("FinalizeEval", request("FinalizeEval", [](ServerConnection& self, std::string_view method,
                                                               HubArguments args) -> asio::awaitable<Core::RawJson> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::FinalizeEvalCommand>(args, 0);
        Core::FinalizeResult result;
        if (auto handler = self.FinalizeEvalHandler.Get()) {
            result = co_await handler(std::move(value));
        } else {
            result.Success = false;
            result.Error = "no handler";
        }
        co_return Argument(result);
    }));
    // Awaited directly: its failure is the hub client's to report, not a dropped command.
    hub_->On("CancelEval", command("CancelEval", [](ServerConnection& self, std::string_view method,
                                                    HubArguments args) -> asio::awaitable<void> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::CancelEvalCommand>(args, 0);
        if (auto handler = self.CancelEvalHandler.Get()) {
            co_await handler(std::move(value));
        }
    }));
    hub_->OnRequest("FindRepoForRemote", request("FindRepoForRemote", [](ServerConnection& self, std::string_view method,
                                                                         HubArguments args)
                                                     -> asio::awaitable<Core::RawJson> {
        RequireArguments(method, args, 1);
        auto value = ReadArgument<Core::FindRepoForRemoteRequest>(args, 0);
        std::vector<std::string> paths;
        // Without a handler the reply is an empty list, which the server cannot tell apart from a
        // search that found nothing.
        if (auto handler = self.FindRepoForRemoteHandler.Get()) {
            paths = co_await handler(std::move(value));
        }
        auto list = TextList(paths);
        co_return Argument(list);
    }));

    // The inner lambda is the coroutine and captures nothing; the weak pointer and the id are
    // passed as parameters and so live in its frame. If the capturing outer lambda were the
    // coroutine, its captures could be gone after the first suspension.
    hub_->OnReconnected([weak](std::string connectionId) -> asio::awaitable<void> {
        return [](std::weak_ptr<ServerConnection> w, std::string id) -> asio::awaitable<void> {
            auto self = w.lock();
            if (!self) co_return;
            co_await self->OnReconnected(std::move(id));
        }(weak, std::move(connectionId));
    });
    // Uses the same parameter passing as the reconnect handler above. The error is null when the
    // hub closed without one.
    hub_->OnClosed([weak](std::exception_ptr error) -> asio::awaitable<void> {
        return [](std::weak_ptr<ServerConnection> w, std::exception_ptr e) -> asio::awaitable<void> {
            auto self = w.lock();
            if (!self) co_return;
            co_await self->OnClosed(std::move(e));
        }(weak, std::move(error));
    });
}

// Arguments are taken by value so that the coroutine frame owns them across suspensions. The event
// is a reference to a member, which stays valid because RunCommand holds the connection. Whatever
// a subscriber throws, cancellation included, is logged with the method name and goes no further.
template <class... Args>
asio::awaitable<void> ServerConnection::SafeInvoke(std::string_view method, const AsyncEvent<Args...>& event,
                                                   Args... args) {
    try {
        co_await event.InvokeAsync(std::move(args)...);
    } catch (...) {
        LogHandlerThrew(logger_, std::current_exception(), method);
    }
}

// ---- Texts ------------------------------------------------------------------------------------

bool ServerConnection::IsNameInUse(const std::exception_ptr& error) noexcept { return Services::IsNameInUse(error); }

HubConnectionState ServerConnection::State() const { return hub_->State(); }

std::string ServerConnection::HubUrlFor(std::string_view serverUrl) {
    return std::string(TrimTrailingSlashes(serverUrl)) + std::string(HubPath);
}

// Trailing slashes are cut because the path brings its own leading one: "host//" with the id "7"
// gives "host/api/agent-runs/7/events".
std::string ServerConnection::EventsUrlFor(std::string_view serverUrl, std::string_view agentId) {
    // One encoded segment: a "/", "?", "#", ".." or line break in the id cannot redirect the
    // token-bearing request or add headers to it.
    return fmt::format("{}/api/agent-runs/{}/events", TrimTrailingSlashes(serverUrl),
                       Platform::Http::EncodeComponent(agentId));
}

// If uname fails, the text falls back to "Linux" plus the architecture. Otherwise it holds system
// name, release, version and architecture, in that order and separated by spaces.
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
        // The link is also reset by DisposeAsync and by the destructor, which may run on other
        // threads, so each access takes this mutex.
        std::lock_guard lock(stoppingMutex_);
        // The caller's token is funnelled into lifetime_, which DisposeAsync cancels too. Code
        // that waits on Stopping() therefore needs just one token for both reasons to stop.
        stoppingLink_ = stopping.Register([this] { lifetime_.Cancel(); });
    }
    // Started before the hub connects, because run events go out over plain HTTP and need not wait
    // for the hub. Calling it again has no effect.
    StartEventSender();
    auto token = Stopping();
    co_await ConnectWithRetryAsync(token);
}

// Returns normally only when the hub is up and the daemon is registered. Cancellation and a name
// already in use leave as exceptions; other failures are retried without limit. It serves both the
// first connect and the recovery in OnClosed.
asio::awaitable<void> ServerConnection::ConnectWithRetryAsync(CancelToken token) {
    int failedAttempts = 0;
    while (!token.IsCancellationRequested()) {
        LogConnecting(logger_, config_.ServerUrl);
        std::exception_ptr failure;
        try {
            // After a failed registration the connection is still up, and the hub client refuses
            // to start a started connection: such an attempt only registers again.
            if (hub_->State() != HubConnectionState::Connected) {
                co_await hub_->StartAsync(token);
            }
            // Registration belongs to the attempt: if it fails, the loop waits and tries again,
            // although the transport may be up.
            co_await RegisterDaemon();
            LogConnected(logger_, config_.Name);
            co_return;
        } catch (...) {
            // The failure is carried out of the handler because co_await is not allowed inside a
            // catch block and the retry wait below needs it.
            failure = std::current_exception();
        }
        // Checked ahead of the failure itself, so a shutdown is neither logged as a failed attempt
        // nor followed by a delay.
        if (token.IsCancellationRequested()) {
            // A stop often surfaces as the transport failure it caused; that is no failed attempt.
            if (IsCancellation(failure)) std::rethrow_exception(failure);
            throw OperationCancelledException(token);
        }
        // Not retried, since the same name would be sent again. RegisterDaemon has by then logged
        // a refused registration and told the OnNameInUse subscribers.
        if (IsNameInUse(failure)) std::rethrow_exception(failure);
        // The cap keeps the index within 0 to 4. After the first failure failedAttempts is 0, so
        // Delays[0] is used and attempt 1 is logged; after the seventh it is 6, so Delays[4] is
        // used and attempt 7 is logged. The table needs at least five entries.
        const auto delay = RetryPolicy::Delays[static_cast<std::size_t>(std::min(failedAttempts, 4))];
        LogConnectionAttemptFailed(logger_, failure, failedAttempts + 1, static_cast<int>(delay.count()));
        // Outside the try block, so cancellation during the wait leaves the loop at once instead
        // of counting as another failure.
        co_await Platform::Async::DelayAsync(delay, token, clock_);
        ++failedAttempts;
    }
    // Reached when the token is already cancelled as the loop condition is tested, so callers
    // never mistake a stop for a completed connect.
    throw OperationCancelledException(token);
}

// Repositories and live agents are gathered afresh on each call, so a registration after a
// reconnect describes the present state and not that of the first connect.
asio::awaitable<void> ServerConnection::RegisterDaemon() {
    auto repoPaths = co_await MergeRepoPathsAsync();
    std::vector<std::string> liveAgentIds;
    // With no provider set, the daemon registers with an empty list of live agents.
    if (auto provider = LiveAgentIdsProvider.Get()) liveAgentIds = provider();

    Core::DaemonConnect registration;
    registration.Name = config_.Name;
    registration.Platform = PlatformText();
    registration.RepoPaths = TextList(repoPaths);
    registration.MaxAgents = config_.MaxConcurrentAgents;
    registration.LiveAgentIds = TextList(liveAgentIds);
    registration.InstanceId = config_.InstanceId;
    registration.Version = config_.Version;
    // Assigned only when the configuration has a list, so an absent setting stays distinct from a
    // list that is present but empty.
    if (config_.SupportedVendors) registration.SupportedVendors = TextList(*config_.SupportedVendors);

    std::exception_ptr failure;
    try {
        HubArguments arguments{Argument(registration)};
        co_await InvokeAsync("DaemonConnect", std::move(arguments));
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled here and not in the callers, so the first connect and a hub-driven reconnect both
    // raise the notification. The failure is rethrown afterwards, because the callers decide
    // whether to go on.
    if (failure && IsNameInUse(failure)) {
        const auto reason = Platform::Log::ExceptionMessage(failure);
        LogNameInUse(logger_, config_.Name, reason);
        OnNameInUse.Invoke(reason);
    }
    if (failure) std::rethrow_exception(failure);
}

// The known paths come first in the order they were delivered, followed by configured ones that
// are not among them yet.
asio::awaitable<std::vector<std::string>> ServerConnection::MergeRepoPathsAsync() {
    std::vector<std::string> paths;
    if (options_.KnownRepoPaths) {
        paths = co_await options_.KnownRepoPaths();
    } else {
        paths = co_await Core::Config::RepoPathStore::GetSortedPathsAsync();
    }
    // Ordinal comparison, as the known-repositories store compares paths on Linux.
    for (const auto& pattern : config_.AllowedRepos) {
        std::string_view path = pattern;
        while (!path.empty() && (path.back() == '/' || path.back() == '*')) path.remove_suffix(1);
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    }
    co_return paths;
}

// Failures are logged and swallowed, so callers cannot learn from this method whether the server
// received the new list. RegisterDaemon sends the merged list again at the next registration.
asio::awaitable<void> ServerConnection::UpdateRepoPathsAsync() {
    try {
        auto paths = co_await MergeRepoPathsAsync();
        HubArguments arguments{Argument(TextList(paths))};
        co_await InvokeAsync("DaemonUpdateRepoPaths", std::move(arguments));
    } catch (...) {
        LogRepoPathUpdateFailed(logger_, std::current_exception());
    }
}

// Passes the caller's token in place of the one from Stopping(), so a ping can be given its own
// time limit.
asio::awaitable<bool> ServerConnection::PingAsync(CancelToken token) {
    HubArguments none;
    auto result = co_await InvokeAsync("DaemonPing", std::move(none), token);
    co_return VelmorantJsonContext::Hub().Boolean().Deserialize(result.Text());
}

// Only stops the hub and waits a limited time for that. Connecting again is the job of OnClosed,
// once the hub reports the close.
asio::awaitable<void> ServerConnection::ForceReconnectAsync() {
    auto stopping = Stopping();
    std::vector<CancelToken> parents{stopping};
    // One token covers both the shutdown and the time limit, so the wait below ends at whichever
    // comes first.
    auto bound = CancelSource::CreateLinked(parents);
    bound.CancelAfter(ForceReconnectStopBound, clock_);
    auto outcome = std::make_shared<StopOutcome>();
    // Runs as a separate coroutine so that giving up the wait does not cancel the stop itself.
    // Awaiting StopAsync directly would tie this method to a stop that hangs.
    asio::co_spawn(executor_, StopAndSignal(hub_, outcome), asio::detached);
    bool abandoned = false;
    try {
        auto token = bound.Token();
        co_await outcome->Finished.WaitAsync(token);
    } catch (const OperationCancelledException&) {
        // The time limit and the shutdown raise the same exception type. Asking the original token
        // tells them apart: a shutdown is passed on, while the time limit merely ends the wait.
        if (stopping.IsCancellationRequested()) throw;
        abandoned = true;
    }
    if (abandoned) {
        logger_.LogWarning("ForceReconnectAsync: StopAsync exceeded 5 s — abandoning wait");
        // The stop carries on in the background, and an error it meets later stays in the outcome
        // without being read.
        co_return;
    }
    if (outcome->Error) std::rethrow_exception(outcome->Error);
}

// The server must be told about the daemon again before subscribers act on the new connection, so
// registration comes first. If it throws, the callback is skipped and the exception goes to the
// hub client.
asio::awaitable<void> ServerConnection::OnReconnected(std::string) {
    LogReconnected(logger_);
    co_await RegisterDaemon();
    co_await OnReconnectedCallback.InvokeAsync();
}

asio::awaitable<void> ServerConnection::OnClosed(std::exception_ptr error) {
    auto stopping = Stopping();
    // A close during disposal or shutdown is expected, and reconnecting then would work against
    // the stop.
    if (disposing_.load() == 1 || stopping.IsCancellationRequested()) co_return;
    LogConnectionClosed(logger_, error);
    std::exception_ptr failure;
    try {
        co_await ConnectWithRetryAsync(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A shutdown and a name in use are expected ways for the retry loop to end, so they finish
        // quietly without the reconnect callback. A cancellation counts as expected only if the
        // stopping token is really set; anything else is passed on.
        if ((IsCancellation(failure) && stopping.IsCancellationRequested()) || IsNameInUse(failure)) co_return;
        std::rethrow_exception(failure);
    }
    co_await OnReconnectedCallback.InvokeAsync();
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
    // The first caller does the work, and a later one returns at once without waiting for it to
    // finish. The flag is set before the hub goes down, so OnClosed does not try to reconnect.
    if (disposing_.exchange(1) == 1) co_return;
    events_.Close();
    // Without this a sender retrying an event the server never takes would hold disposal for ever.
    lifetime_.Cancel();
    // If the sender never started, nothing would release the semaphore and this wait would not
    // end.
    if (senderStarted_.load()) {
        co_await senderEnded_->WaitAsync();
    }
    // The sender uses the client without a lock, so it may be released only after the sender has
    // ended.
    eventClient_.reset();
    co_await hub_->DisposeAsync();
    std::lock_guard lock(stoppingMutex_);
    stoppingLink_.Reset();
}

// ---- Wrappers ---------------------------------------------------------------------------------

asio::awaitable<Core::RawJson> ServerConnection::InvokeAsync(std::string_view method, HubArguments arguments,
                                                             CancelToken token) {
    // Copies the name into the coroutine frame, because a view could refer to text that is gone by
    // the time the call is carried out.
    std::string name(method);
    auto result = co_await hub_->InvokeAsync(std::move(name), std::move(arguments), std::move(token));
    co_return result;
}

// For calls without a token of their own: they are bound to Stopping(), so a shutdown releases a
// caller still waiting for the server's answer.
asio::awaitable<Core::RawJson> ServerConnection::InvokeAsync(std::string_view method, HubArguments arguments) {
    auto token = Stopping();
    auto result = co_await InvokeAsync(method, std::move(arguments), token);
    co_return result;
}

// Unlike InvokeAsync this does not wait for the server to run the method, so an error raised there
// does not come back to the caller.
asio::awaitable<void> ServerConnection::SendAsync(std::string_view method, HubArguments arguments) {
    std::string name(method);
    auto token = Stopping();
    co_await hub_->SendAsync(std::move(name), std::move(arguments), token);
}

// The record is filled by position and its fields share one type, so swapping two of them would
// still compile and send wrong data. The other wrappers that build records carry the same risk.
// This one waits for the server, so a refusal reaches the caller.
asio::awaitable<void> ServerConnection::AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                             Text repoPath) {
    Core::AgentRegistered record{std::move(agentId), std::move(prompt), std::move(model), std::move(effort),
                                 std::move(repoPath)};
    HubArguments arguments{Argument(record)};
    co_await InvokeAsync("AgentRegistered", std::move(arguments));
}

asio::awaitable<void> ServerConnection::AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) {
    Core::AgentStatusChanged record{std::move(agentId), std::move(status), std::move(sessionId)};
    HubArguments arguments{Argument(record)};
    co_await InvokeAsync("AgentStatusChanged", std::move(arguments));
}

asio::awaitable<void> ServerConnection::AgentUnregisteredAsync(Text agentId) {
    Core::AgentUnregistered record{std::move(agentId)};
    HubArguments arguments{Argument(record)};
    co_await InvokeAsync("AgentUnregistered", std::move(arguments));
}

asio::awaitable<void> ServerConnection::LaunchFailedAsync(Text agentId, Text reason) {
    Core::LaunchFailed record{std::move(agentId), std::move(reason)};
    HubArguments arguments{Argument(record)};
    co_await InvokeAsync("LaunchFailed", std::move(arguments));
}

// Sends four positional arguments and no record, so their order is part of the contract. The tool
// input and the suggestions are forwarded as raw JSON without being serialized again. The caller's
// token is used as given and is not linked to Stopping() here.
asio::awaitable<Core::PermissionDecision> ServerConnection::RequestPermissionAsync(Text sessionId, Text toolName,
                                                                                 Core::RawJson toolInput,
                                                                                 Core::RawJson permissionSuggestions,
                                                                                 CancelToken token) {
    HubArguments arguments{Argument(sessionId), Argument(toolName), std::move(toolInput),
                           std::move(permissionSuggestions)};
    auto result = co_await InvokeAsync("RequestPermission", std::move(arguments), std::move(token));
    co_return VelmorantJsonContext::Hub().PermissionDecision().Deserialize(result.Text());
}

// Also uses positional arguments: agent id first, then reason. The server's answer is needed,
// hence the invoke instead of a send.
asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> ServerConnection::EndAgentSessionAsync(Text agentId,
                                                                                               Text reason) {
    HubArguments arguments{Argument(agentId), Argument(reason)};
    auto result = co_await InvokeAsync("EndAgentSession", std::move(arguments));
    co_return VelmorantJsonContext::Hub().EndAgentSessionResult().Deserialize(result.Text());
}

// Sent one way so that a stream of output does not wait for a server reply after each piece. The
// data is passed through as given; no base64 encoding takes place here.
asio::awaitable<void> ServerConnection::SendTerminalOutputAsync(Text agentId, Text base64Data) {
    Core::TerminalOutput record{std::move(agentId), std::move(base64Data)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("SendTerminalOutput", std::move(arguments));
}

// This and the eval notifications below are one-way sends, so normal completion does not prove
// that the server processed them.
asio::awaitable<void> ServerConnection::EvalStartedAsync(Text evalRunId, Text sessionId, Text judgeModel,
                                                         std::int32_t totalQuestions) {
    Core::EvalStarted record{std::move(evalRunId), std::move(sessionId), std::move(judgeModel), totalQuestions};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalStarted", std::move(arguments));
}

// Index and total are neighbouring integers and go into the record in exactly this order; the
// compiler would not notice an exchange.
asio::awaitable<void> ServerConnection::EvalQuestionStartedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                 std::int32_t total, Text category, Text questionId) {
    Core::EvalQuestionStarted record{std::move(evalRunId), std::move(sessionId), index, total, std::move(category),
                                     std::move(questionId)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalQuestionStarted", std::move(arguments));
}

asio::awaitable<void> ServerConnection::EvalQuestionCompletedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                   std::int32_t total, Text category, Text questionId,
                                                                   std::int32_t score, Text verdict) {
    Core::EvalQuestionCompleted record{std::move(evalRunId), std::move(sessionId), index, total,
                                       std::move(category),  std::move(questionId), score, std::move(verdict)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalQuestionCompleted", std::move(arguments));
}

// Mirrors the completed notification, with a reason in the place of score and verdict.
asio::awaitable<void> ServerConnection::EvalQuestionFailedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                std::int32_t total, Text category, Text questionId,
                                                                Text reason) {
    Core::EvalQuestionFailed record{std::move(evalRunId), std::move(sessionId), index, total,
                                    std::move(category),  std::move(questionId), std::move(reason)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalQuestionFailed", std::move(arguments));
}

asio::awaitable<void> ServerConnection::EvalFinishedAsync(Text evalRunId, Text sessionId, std::int32_t overallScore,
                                                          Text summary) {
    Core::EvalFinished record{std::move(evalRunId), std::move(sessionId), overallScore, std::move(summary)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalFinished", std::move(arguments));
}

asio::awaitable<void> ServerConnection::EvalFailedAsync(Text evalRunId, Text sessionId, Text reason) {
    Core::EvalFailed record{std::move(evalRunId), std::move(sessionId), std::move(reason)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalFailed", std::move(arguments));
}

// Here the session id comes before the eval run id, the reverse of the other eval notifications.
// Both have the same type, so a call copied from those would compile with the ids exchanged. The
// next two methods use this order as well.
asio::awaitable<void> ServerConnection::EvalRetrospectiveStartedAsync(Text sessionId, Text evalRunId) {
    Core::EvalRetrospectiveStarted record{std::move(sessionId), std::move(evalRunId)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalRetrospectiveStarted", std::move(arguments));
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveCompletedAsync(Text sessionId, Text evalRunId) {
    Core::EvalRetrospectiveCompleted record{std::move(sessionId), std::move(evalRunId)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalRetrospectiveCompleted", std::move(arguments));
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveFailedAsync(Text sessionId, Text evalRunId, Text reason) {
    Core::EvalRetrospectiveFailed record{std::move(sessionId), std::move(evalRunId), std::move(reason)};
    HubArguments arguments{Argument(record)};
    co_await SendAsync("EvalRetrospectiveFailed", std::move(arguments));
}

// ---- Agent-run events -------------------------------------------------------------------------

void ServerConnection::AppendAgentRunEventAsync(std::string agentId, Core::AgentRunEventData event) {
    // Returns right after queuing, in spite of the name, and reports nothing about delivery.
    // Events queued before ConnectAsync wait until the sender has been started.
    events_.Enqueue(PendingEvent{std::move(agentId), std::move(event)});
}

void ServerConnection::StartEventSender() {
    // The exchange lets one caller through even when several arrive together. A single sender is
    // what keeps events in order.
    if (senderStarted_.exchange(true)) return;
    // The coroutine lambda captures nothing and gets what it needs as parameters, because its
    // closure object is gone once this function returns. It holds the connection strongly, so a
    // started connection is not destroyed until its stopping token has ended the sender.
    auto run = [](std::shared_ptr<ServerConnection> self, CancelToken token,
                  std::shared_ptr<AsyncSemaphore> ended) -> asio::awaitable<void> {
        try {
            co_await self->ProcessEventQueueAsync(token);
        } catch (...) {
            self->logger_.Log(Platform::Log::LogLevel::Error, std::current_exception(), "The agent run event sender failed");
        }
        // Released after a failure too; otherwise DisposeAsync would wait for a sender that no
        // longer exists.
        ended->Release();
    };
    asio::co_spawn(executor_, run(shared_from_this(), Stopping(), senderEnded_), asio::detached);
}

// Handles one event at a time and takes the next only after the server has accepted the current
// one. That preserves the order of events, but one that keeps being refused also holds back those
// behind it.
asio::awaitable<void> ServerConnection::ProcessEventQueueAsync(CancelToken stopping) {
    for (;;) {
        std::optional<PendingEvent> next;
        try {
            next = co_await events_.DequeueAsync(stopping);
        } catch (const OperationCancelledException&) {
            co_return;
        }
        // An empty result ends the sender. An event taken out just as the stop arrives is dropped
        // without being posted.
        if (!next || stopping.IsCancellationRequested()) co_return;

        std::string body;
        std::string url;
        try {
            body = Core::SerializeAgentRunEvent(next->Event);
            url = EventsUrlFor(config_.ServerUrl, next->AgentId);
        } catch (...) {
            LogEventSerializationFailed(logger_, std::current_exception(), EventTypeName(next->Event), next->AgentId);
            // An event that cannot be turned into text would fail again on each try, so it is
            // skipped instead of blocking the queue.
            continue;
        }
        const bool accepted = co_await PostEventAsync(url, body, stopping);
        // PostEventAsync returns false only when stopping, so there is no sense in taking another
        // event.
        if (!accepted) co_return;
    }
}

// Retries until the server answers with a success status or the token is cancelled. Each kind of
// failure is retried, an error status as well as a broken connection, and none is reported to the
// caller as an exception.
asio::awaitable<bool> ServerConnection::PostEventAsync(const std::string& url, const std::string& body,
                                                       CancelToken stopping) {
    Duration delay = FirstEventRetryDelay;
    while (!stopping.IsCancellationRequested()) {
        std::exception_ptr failure;
        try {
            // Created on first use and kept for later attempts and events. Inside the try block a
            // failed creation is retried like a failed request.
            if (!eventClient_) eventClient_ = std::make_unique<Platform::Http::HttpClient>(executor_);
            if (options_.AccessTokenSource) {
                // Asked again before each attempt, so a renewed token is picked up while retries
                // are going on. An exception from the source counts as a failed attempt. An absent
                // or empty token leaves the client's headers as they are.
                auto token = co_await options_.AccessTokenSource();
                if (token && !token->empty()) eventClient_->SetDefaultHeader("Authorization", "Bearer " + *token);
            }
            // Each request gets a new strand, which PostOnStrandAsync finds as its own executor
            // and uses to emit the cancellation.
            auto strand = asio::make_strand(executor_);
            auto response = co_await asio::co_spawn(strand, PostOnStrandAsync(*eventClient_, url, body, stopping),
                                                    asio::use_awaitable);
            if (response.IsSuccessStatusCode()) co_return true;
            // An error status is turned into an exception object so that it is logged and retried
            // on the same path as a transport failure.
            failure = std::make_exception_ptr(
                Platform::Http::HttpStatusException(response.StatusCode, response.ReasonPhrase, response.Body));
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before logging, so a request broken off by the shutdown is not reported as a
        // failed post.
        if (stopping.IsCancellationRequested()) co_return false;
        LogEventPostFailed(logger_, failure, std::chrono::duration<double>(delay).count());
        try {
            co_await Platform::Async::DelayAsync(delay, stopping, clock_);
        } catch (const OperationCancelledException&) {
            co_return false;
        }
        // The wait doubles up to the maximum. With a first delay d and a maximum of 5d, the waits
        // would be d, 2d, 4d, 5d and 5d from then on. The delay is local, so the next event starts
        // again from the first value.
        delay = std::min<Duration>(delay * 2, MaxEventRetryDelay);
    }
    co_return false;
}

}  // namespace Velmorant::Cli::Daemon::Services
