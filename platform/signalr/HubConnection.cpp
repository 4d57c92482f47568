// HubConnection: negotiation, WebSocket session (receive loop, one writer, keep-alive and
// time-out timer), dispatch of server calls, reconnects. One mutex (Impl::mutex) guards the state
// machine and, per session, the write queue, the writer's doorbell and the pending invocations;
// everything else of a session belongs to one of its three loops.
#include "platform/signalr/HubConnection.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SerialWorkQueue.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/http/WebSocketClient.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/log/ExceptionText.hpp"
#include "platform/signalr/HubMessage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace Platform::SignalR {

namespace asio = boost::asio;
using Async::CancelSource;
using Async::CancelToken;
using Async::IClock;
using Async::OperationCancelledException;
using Json::RawJson;

namespace {

// A negotiation may point elsewhere; a loop of redirects must end.
constexpr int MaxNegotiateRedirects = 100;
// Queued messages are joined into frames of about this size.
constexpr std::size_t MaxBatchBytes = std::size_t{64} << 10;

std::string Describe(const std::exception_ptr& error) {
    return Log::ExceptionMessage(error);
}

long long Seconds(IClock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// A one-shot outcome that any thread may settle and one coroutine awaits. A failure is kept as
// its kind and text and raised as a new exception by the waiter, so no exception object is shared
// between threads.
class CallResult {
public:
    enum class Failure { None, Hub, Transport };

    bool Complete(RawJson value) { return Finish(std::move(value), Failure::None, {}); }
    bool Fail(Failure kind, std::string text) { return Finish({}, kind, std::move(text)); }

    // The caller keeps this object alive until the wait returns.
    asio::awaitable<RawJson> WaitAsync(CancelToken token) {
        co_await Async::Detail::SuspendAsync(
            token,
            [this](const std::shared_ptr<Async::Detail::Waiter>& waiter) {
                std::lock_guard lock(mutex_);
                if (done_) {
                    return false;
                }
                waiter_ = waiter;
                return true;
            },
            [this](const std::shared_ptr<Async::Detail::Waiter>& waiter) {
                std::lock_guard lock(mutex_);
                if (waiter_ != waiter) {
                    return false;
                }
                waiter_.reset();
                return true;
            });
        std::lock_guard lock(mutex_);
        if (failure_ == Failure::Hub) {
            throw HubException(text_);
        }
        if (failure_ == Failure::Transport) {
            throw HubTransportException(text_);
        }
        co_return value_;
    }

private:
    bool Finish(RawJson value, Failure kind, std::string text) {
        std::shared_ptr<Async::Detail::Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (done_) {
                return false;
            }
            done_ = true;
            value_ = std::move(value);
            failure_ = kind;
            text_ = std::move(text);
            waiter = std::move(waiter_);
        }
        if (waiter) {
            waiter->Complete({});
        }
        return true;
    }

    std::mutex mutex_;
    bool done_ = false;
    RawJson value_;
    Failure failure_ = Failure::None;
    std::string text_;
    std::shared_ptr<Async::Detail::Waiter> waiter_;
};

struct Unit {};

// Runs an HTTP-layer operation in the background and waits for it under the token. A cancelled
// wait leaves the operation to finish on its own (its own time-out bounds it) instead of
// cancelling it through Asio's slots, whose co_spawn forwarding can outlive the operation.
template <class T, class Start>
asio::awaitable<T> AwaitAbandonableAsync(asio::any_io_executor executor, CancelToken token, std::string failurePrefix,
                                         Start start) {
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    struct Shared {
        std::optional<Value> Result; // written before Done completes, read after
        CallResult Done;
    };
    auto shared = std::make_shared<Shared>();
    auto work = [shared, start = std::move(start), failurePrefix = std::move(failurePrefix)]() mutable
        -> asio::awaitable<void> {
        try {
            auto operation = start();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(operation);
                shared->Result.emplace();
            } else {
                auto value = co_await std::move(operation);
                shared->Result.emplace(std::move(value));
            }
            shared->Done.Complete({});
        } catch (const std::exception& e) {
            shared->Done.Fail(CallResult::Failure::Transport, failurePrefix + e.what());
        }
    };
    asio::co_spawn(executor, std::move(work), asio::detached);
    co_await shared->Done.WaitAsync(std::move(token));
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*shared->Result);
    }
}

struct Outgoing {
    std::string Frame;
    // Settled once the frame is written (sends); null for invocations and the client's own frames.
    std::shared_ptr<CallResult> Written;
    // The stop's marker: everything queued before it is written, then the closing handshake.
    bool Close = false;
};

// One physical connection, from a completed handshake until it ends.
struct Session {
    Session(std::shared_ptr<Http::WebSocketClient> socket, std::size_t maxMessageBytes)
        : Socket(std::move(socket)), Splitter(maxMessageBytes) {}

    std::shared_ptr<Http::WebSocketClient> Socket;
    std::string ConnectionId;
    RecordSplitter Splitter; // the handshake, then the receive loop
    CancelSource Stop;       // fires when the session ends
    Async::CancelRegistration AbortOnStop;
    std::atomic<IClock::Duration::rep> LastSent{0};
    std::atomic<IClock::Duration::rep> LastReceived{0};
    std::shared_ptr<CallResult> WriterDone = std::make_shared<CallResult>();
    std::shared_ptr<CallResult> TimerDone = std::make_shared<CallResult>();

    // Guarded by Impl::mutex.
    std::deque<Outgoing> Writes;
    std::shared_ptr<Async::Detail::Waiter> Writer;
    std::unordered_map<std::string, std::shared_ptr<CallResult>> Pending;
    bool Ended = false;
    // Why it ended, as text: events raise it as a new exception on their own thread.
    std::optional<std::string> EndError;
    bool Reconnect = true;
};

IClock::Duration::rep Stamp(IClock& clock) {
    return clock.Now().time_since_epoch().count();
}

IClock::TimePoint FromStamp(IClock::Duration::rep stamp) {
    return IClock::TimePoint(IClock::Duration(stamp));
}

std::string NegotiateUrl(const std::string& url) {
    const auto queryAt = url.find('?');
    auto path = url.substr(0, queryAt);
    const auto query = queryAt == std::string::npos ? std::string() : url.substr(queryAt + 1);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += "negotiate?";
    if (!query.empty()) {
        path += query + "&";
    }
    return path + "negotiateVersion=1";
}

std::string WebSocketUrl(const std::string& url, const std::string& connectionToken) {
    std::string result;
    if (url.compare(0, 5, "https") == 0 || url.compare(0, 5, "HTTPS") == 0) {
        result = "wss" + url.substr(5);
    } else {
        result = "ws" + url.substr(4);
    }
    result += result.find('?') == std::string::npos ? '?' : '&';
    return result + "id=" + Http::EncodeComponent(connectionToken);
}

const std::string* StringMember(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.Find(name);
    return member != nullptr && member->IsString() ? &member->AsString() : nullptr;
}

struct Negotiation {
    std::string SocketUrl;
    std::optional<std::string> AccessToken;
    std::string ConnectionId;
};

} // namespace

bool HubConnection::IsAcceptableNegotiateRedirect(std::string_view from, std::string_view to) {
    Http::HttpUrl source;
    Http::HttpUrl target;
    try {
        source = Http::HttpUrl::Parse(from);
        target = Http::HttpUrl::Parse(to);
    } catch (const std::exception&) {
        return false;
    }
    if (target.Scheme != "http" && target.Scheme != "https") return false;
    return !(source.Scheme == "https" && target.Scheme == "http");
}

struct HubConnection::Impl : std::enable_shared_from_this<Impl> {
    using EventHandler = std::function<asio::awaitable<void>(std::exception_ptr)>;
    using ReconnectedHandler = std::function<asio::awaitable<void>(std::string)>;

    Impl(asio::any_io_executor executorIn, HubConnectionOptions optionsIn)
        : executor(std::move(executorIn)), options(std::move(optionsIn)),
          clock(options.Clock != nullptr ? *options.Clock : Async::SystemClock::Instance()),
          http(executor, MakeHttpOptions(options)),
          commands(std::make_shared<Async::SerialWorkQueue>(QueueErrorHandler(options.Log, "A hub command handler"))),
          events(std::make_shared<Async::SerialWorkQueue>(QueueErrorHandler(options.Log, "A hub connection event handler"))) {}

    // The queues may outlive this object by a moment, so their error handlers own what they use.
    static Async::SerialWorkQueue::ErrorHandler QueueErrorHandler(std::function<void(HubLogLevel, std::string_view)> log,
                                                                   std::string what) {
        return [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
            if (log) {
                log(HubLogLevel::Error, fmt::format("{} failed: {}", what, Describe(e)));
            }
        };
    }

    static Http::HttpClientOptions MakeHttpOptions(const HubConnectionOptions& options) {
        Http::HttpClientOptions result;
        result.Proxy = options.Proxy;
        return result;
    }

    void Log(HubLogLevel level, std::string_view text) const {
        if (options.Log) {
            options.Log(level, text);
        }
    }

    // ---- connecting -------------------------------------------------------------------------

    asio::awaitable<Negotiation> NegotiateAsync(std::optional<std::string> accessToken, CancelToken token) {
        auto url = options.Url;
        for (int redirects = 0;; ++redirects) {
            if (redirects > MaxNegotiateRedirects) {
                throw HubTransportException("The negotiation was redirected too many times.");
            }
            Http::HttpRequest request;
            request.Method = "POST";
            request.Url = NegotiateUrl(url);
            request.Content = Http::HttpContent::Text("");
            if (accessToken) {
                request.Headers.Set("Authorization", "Bearer " + *accessToken);
            }
            auto self = shared_from_this();
            auto send = [self, request]() mutable { return self->http.SendAsync(std::move(request)); };
            auto response = co_await AwaitAbandonableAsync<Http::HttpResponse>(
                executor, token, "The negotiation with the server failed: ", std::move(send));
            if (!response.IsSuccessStatusCode()) {
                throw HubTransportException(fmt::format("The server answered the negotiation with status {}.",
                                                        response.StatusCode));
            }
            Json::JsonNode answer;
            try {
                answer = Json::JsonNode::Parse(response.Body);
            } catch (const std::exception& e) {
                throw HubTransportException(fmt::format("The server's negotiation answer is not JSON: {}", e.what()));
            }
            if (!answer.IsObject()) {
                throw HubTransportException("The server's negotiation answer is not a JSON object.");
            }
            if (const auto* error = StringMember(answer, "error")) {
                throw HubTransportException(fmt::format("The server refused the negotiation: {}", *error));
            }
            if (const auto* redirect = StringMember(answer, "url")) {
                if (!IsAcceptableNegotiateRedirect(url, *redirect)) {
                    throw HubTransportException(
                        "The negotiation redirected to a URL that is not http or https, or from https to http.");
                }
                url = *redirect;
                if (const auto* redirectToken = StringMember(answer, "accessToken")) {
                    accessToken = *redirectToken;
                }
                continue;
            }
            bool webSockets = false;
            if (const auto* transports = answer.Find("availableTransports"); transports && transports->IsArray()) {
                for (const auto& transport : transports->AsArray()) {
                    const auto* name = transport.IsObject() ? StringMember(transport, "transport") : nullptr;
                    const auto* formats = transport.IsObject() ? transport.Find("transferFormats") : nullptr;
                    if (name == nullptr || *name != "WebSockets" || formats == nullptr || !formats->IsArray()) {
                        continue;
                    }
                    for (const auto& format : formats->AsArray()) {
                        webSockets = webSockets || (format.IsString() && format.AsString() == "Text");
                    }
                }
            }
            if (!webSockets) {
                throw HubTransportException(
                    "The server offers no WebSockets transport with text frames, the only transport this client "
                    "supports.");
            }
            std::int64_t version = 0;
            if (const auto* member = answer.Find("negotiateVersion")) {
                version = member->TryAsInt64().value_or(0);
            }
            const auto* connectionId = StringMember(answer, "connectionId");
            const auto* connectionToken = StringMember(answer, version >= 1 ? "connectionToken" : "connectionId");
            if (connectionToken == nullptr || connectionToken->empty()) {
                throw HubTransportException("The server's negotiation answer has no connection token.");
            }
            co_return Negotiation{WebSocketUrl(url, *connectionToken), std::move(accessToken),
                                  connectionId != nullptr ? *connectionId : std::string()};
        }
    }

    // Token, negotiation, WebSocket and handshake; the session's loops are not started yet.
    asio::awaitable<std::shared_ptr<Session>> ConnectOnceAsync(CancelToken token) {
        token.ThrowIfCancellationRequested();
        std::optional<std::string> accessToken;
        if (options.AccessToken) {
            auto provide = options.AccessToken();
            accessToken = co_await std::move(provide);
        }
        auto negotiation = co_await NegotiateAsync(std::move(accessToken), token);

        Http::WebSocketOptions socketOptions;
        if (negotiation.AccessToken) {
            socketOptions.Headers.Set("Authorization", "Bearer " + *negotiation.AccessToken);
        }
        socketOptions.ConnectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.HandshakeTimeout);
        socketOptions.MaxMessageBytes = options.MaxMessageBytes;
        socketOptions.Proxy = options.Proxy;
        auto socket = std::make_shared<Http::WebSocketClient>(executor, std::move(socketOptions));
        auto connect = [socket, url = negotiation.SocketUrl]() { return socket->ConnectAsync(url); };
        {
            // A cancelled wait also drops the half-open socket, so its connect ends soon.
            auto abortOnCancel = token.Register([socket] { socket->Abort(); });
            co_await AwaitAbandonableAsync<void>(executor, token, "The WebSocket connection to the hub failed: ",
                                                 std::move(connect));
        }

        auto session = std::make_shared<Session>(socket, options.MaxMessageBytes);
        session->ConnectionId = negotiation.ConnectionId;
        auto deadline = CancelSource::CreateLinked({token});
        deadline.CancelAfter(options.HandshakeTimeout, clock);
        auto abort = deadline.Token().Register([socket] { socket->Abort(); });
        std::optional<std::string> answer;
        std::exception_ptr failure;
        try {
            auto request = FormatHandshakeRequest();
            co_await socket->SendTextAsync(std::move(request));
            while (!answer) {
                auto message = co_await socket->ReceiveAsync();
                if (message.Type == Http::WebSocketMessageType::Close) {
                    throw HubTransportException("The server closed the connection during the handshake.");
                }
                session->Splitter.Append(message.Data);
                answer = session->Splitter.Next();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        abort.Reset();
        if (failure) {
            socket->Abort();
            token.ThrowIfCancellationRequested();
            if (deadline.IsCancellationRequested()) {
                throw HubTransportException(fmt::format("The server did not answer the handshake within {} s.",
                                                        Seconds(options.HandshakeTimeout)));
            }
            std::rethrow_exception(failure);
        }
        try {
            const auto node = Json::JsonNode::Parse(*answer);
            if (!node.IsObject()) {
                throw HubTransportException("The handshake answer is not a JSON object.");
            }
            if (const auto* error = StringMember(node, "error")) {
                throw HubTransportException(fmt::format("The server refused the handshake: {}", *error));
            }
        } catch (...) {
            socket->Abort();
            throw;
        }
        co_return session;
    }

    // ---- lifecycle ----------------------------------------------------------------------------

    asio::awaitable<void> StartAsync(CancelToken token) {
        auto self = shared_from_this();
        std::shared_ptr<CancelSource> cancel;
        std::shared_ptr<CallResult> run;
        {
            std::lock_guard lock(mutex);
            if (disposed) {
                throw HubInvalidOperationException("The hub connection has been disposed.");
            }
            if (state != HubConnectionState::Disconnected) {
                throw HubInvalidOperationException("The hub connection can only be started when it is Disconnected.");
            }
            state = HubConnectionState::Connecting;
            stopping = false;
            cancel = std::make_shared<CancelSource>(CancelSource::CreateLinked({token}));
            connectCancel = cancel;
            run = std::make_shared<CallResult>();
            runDone = run;
        }
        Log(HubLogLevel::Debug, fmt::format("Starting the hub connection to {}.", options.Url));
        std::shared_ptr<Session> established;
        std::exception_ptr failure;
        try {
            established = co_await ConnectOnceAsync(cancel->Token());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            connectCancel.reset();
            if (cancel->IsCancellationRequested() || stopping || disposed) {
                failure = std::make_exception_ptr(OperationCancelledException(token));
            }
            if (failure) {
                state = HubConnectionState::Disconnected;
                runDone.reset();
            } else {
                state = HubConnectionState::Connected;
                session = established;
            }
        }
        if (failure) {
            if (established) {
                established->Socket->Abort();
            }
            run->Complete({});
            std::rethrow_exception(failure);
        }
        StartLoops(established);
        Log(HubLogLevel::Information, "The hub connection is connected.");
    }

    asio::awaitable<void> StopAsync() {
        auto self = shared_from_this();
        std::shared_ptr<CallResult> run;
        std::shared_ptr<Session> current;
        std::shared_ptr<CancelSource> cancel;
        {
            std::lock_guard lock(mutex);
            if (state != HubConnectionState::Disconnected) {
                stopping = true;
                run = runDone;
                current = session;
                cancel = connectCancel;
            }
        }
        if (!run) {
            co_return;
        }
        if (cancel) {
            cancel->Cancel();
        }
        CancelSource force;
        Async::CancelRegistration abort;
        if (current) {
            Enqueue(current, Outgoing{{}, nullptr, true});
            force.CancelAfter(options.StopTimeout, clock);
            abort = force.Token().Register([socket = current->Socket] { socket->Abort(); });
        }
        co_await run->WaitAsync({});
    }

    asio::awaitable<void> DisposeAsync() {
        {
            std::lock_guard lock(mutex);
            disposed = true;
        }
        co_await StopAsync();
        commands->Close();
        events->Close();
    }

    // Without waiting: for the owner's destructor.
    void Shutdown() {
        std::shared_ptr<Session> current;
        std::shared_ptr<CancelSource> cancel;
        {
            std::lock_guard lock(mutex);
            disposed = true;
            stopping = true;
            current = session;
            cancel = connectCancel;
        }
        if (cancel) {
            cancel->Cancel();
        }
        if (current) {
            EndSession(current, std::nullopt, false);
        }
        commands->Close();
        events->Close();
    }

    void StartLoops(const std::shared_ptr<Session>& current) {
        auto self = shared_from_this();
        current->LastSent = Stamp(clock);
        current->LastReceived = Stamp(clock);
        current->AbortOnStop = current->Stop.Token().Register([socket = current->Socket] { socket->Abort(); });
        asio::co_spawn(executor, WriterLoopAsync(self, current), asio::detached);
        asio::co_spawn(executor, TimerLoopAsync(self, current), asio::detached);
        asio::co_spawn(executor, ReceiveLoopAsync(self, current), asio::detached);
    }

    // First caller wins: records why the session ended, stops its loops, fails what waits on it.
    void EndSession(const std::shared_ptr<Session>& current, std::optional<std::string> error, bool reconnect) {
        std::deque<Outgoing> writes;
        std::unordered_map<std::string, std::shared_ptr<CallResult>> pending;
        std::shared_ptr<Async::Detail::Waiter> writer;
        {
            std::lock_guard lock(mutex);
            if (current->Ended) {
                return;
            }
            current->Ended = true;
            current->EndError = error;
            current->Reconnect = reconnect;
            writes.swap(current->Writes);
            pending.swap(current->Pending);
            writer = std::move(current->Writer);
        }
        current->Stop.Cancel();
        if (writer) {
            writer->Complete({});
        }
        const auto lost = error ? fmt::format("The hub connection closed before the call completed: {}", *error)
                                : std::string("The hub connection closed before the call completed.");
        for (auto& item : writes) {
            if (item.Written) {
                item.Written->Fail(CallResult::Failure::Transport, lost);
            }
        }
        for (auto& [id, call] : pending) {
            call->Fail(CallResult::Failure::Transport, lost);
        }
    }

    // After all three loops of a session have ended: reconnect or close.
    static asio::awaitable<void> AfterSessionAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> ended) {
        std::shared_ptr<CancelSource> cancel;
        std::shared_ptr<CallResult> run;
        std::optional<std::string> error;
        bool reconnect = false;
        {
            std::lock_guard lock(self->mutex);
            if (self->session != ended) {
                co_return;
            }
            self->session.reset();
            if (!self->stopping) {
                error = ended->EndError;
            }
            reconnect = ended->Reconnect && !self->stopping && !self->disposed && self->options.Reconnect;
            if (reconnect) {
                self->state = HubConnectionState::Reconnecting;
                cancel = std::make_shared<CancelSource>();
                self->connectCancel = cancel;
            } else {
                self->state = HubConnectionState::Disconnected;
                run = std::move(self->runDone);
            }
        }
        if (!reconnect) {
            self->Log(error ? HubLogLevel::Warning : HubLogLevel::Information,
                      error ? fmt::format("The hub connection closed: {}", *error)
                            : std::string("The hub connection closed."));
            self->RaiseClosed(error);
            if (run) {
                run->Complete({});
            }
            co_return;
        }
        self->Log(HubLogLevel::Warning,
                  fmt::format("The hub connection was lost, reconnecting: {}", error.value_or("no error")));
        self->RaiseReconnecting(error);
        co_await self->ReconnectAsync(cancel, error);
    }

    asio::awaitable<void> ReconnectAsync(std::shared_ptr<CancelSource> cancel, std::optional<std::string> lastError) {
        auto token = cancel->Token();
        for (int retry = 0;; ++retry) {
            std::optional<IClock::Duration> delay;
            try {
                delay = options.Reconnect(retry);
            } catch (...) {
                delay.reset();
            }
            if (!delay) {
                Log(HubLogLevel::Information, fmt::format("Reconnecting given up after {} retries.", retry));
                break;
            }
            try {
                co_await Async::DelayAsync(*delay, token, clock);
            } catch (const OperationCancelledException&) {
                break;
            }
            std::shared_ptr<Session> established;
            std::exception_ptr failure;
            try {
                established = co_await ConnectOnceAsync(token);
            } catch (...) {
                failure = std::current_exception();
            }
            bool giveUp = false;
            {
                std::lock_guard lock(mutex);
                if (stopping || disposed || token.IsCancellationRequested()) {
                    giveUp = true;
                } else if (!failure) {
                    state = HubConnectionState::Connected;
                    session = established;
                    connectCancel.reset();
                }
            }
            if (giveUp) {
                if (established) {
                    established->Socket->Abort();
                }
                break;
            }
            if (!failure) {
                StartLoops(established);
                Log(HubLogLevel::Information, "The hub connection is reconnected.");
                RaiseReconnected(established->ConnectionId);
                co_return;
            }
            lastError = Describe(failure);
            Log(HubLogLevel::Warning, fmt::format("Reconnect attempt {} failed: {}", retry + 1, *lastError));
        }
        std::shared_ptr<CallResult> run;
        {
            std::lock_guard lock(mutex);
            state = HubConnectionState::Disconnected;
            connectCancel.reset();
            run = std::move(runDone);
            if (stopping) {
                lastError.reset();
            }
        }
        RaiseClosed(lastError);
        if (run) {
            run->Complete({});
        }
    }

    // ---- the session's loops ------------------------------------------------------------------

    static asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
        std::optional<std::string> error;
        try {
            bool ended = false;
            while (!ended) {
                while (auto record = current->Splitter.Next()) {
                    self->HandleRecord(current, *record);
                    if (current->Stop.IsCancellationRequested()) {
                        ended = true;
                        break;
                    }
                }
                if (ended) {
                    break;
                }
                auto message = co_await current->Socket->ReceiveAsync();
                if (message.Type == Http::WebSocketMessageType::Close) {
                    const auto code = current->Socket->CloseStatus();
                    throw HubTransportException(code ? fmt::format("The server closed the WebSocket (code {}).", *code)
                                                     : std::string("The server closed the WebSocket."));
                }
                current->LastReceived = Stamp(self->clock);
                current->Splitter.Append(message.Data);
            }
        } catch (const HubTransportException& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = fmt::format("The hub connection was lost: {}", e.what());
        }
        self->EndSession(current, error, true);
        try {
            co_await current->WriterDone->WaitAsync({});
            co_await current->TimerDone->WaitAsync({});
            co_await AfterSessionAsync(self, current);
        } catch (const std::exception& e) {
            self->Log(HubLogLevel::Error, fmt::format("The hub connection's supervisor failed: {}", e.what()));
        }
    }

    static asio::awaitable<void> WriterLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
        std::vector<std::shared_ptr<CallResult>> written;
        try {
            for (;;) {
                co_await Async::Detail::SuspendAsync(
                    CancelToken{},
                    [&self, &current](const std::shared_ptr<Async::Detail::Waiter>& waiter) {
                        std::lock_guard lock(self->mutex);
                        if (!current->Writes.empty() || current->Ended) {
                            return false;
                        }
                        current->Writer = waiter;
                        return true;
                    },
                    [](const std::shared_ptr<Async::Detail::Waiter>&) { return false; });
                std::string frame;
                bool close = false;
                bool ended = false;
                {
                    std::lock_guard lock(self->mutex);
                    ended = current->Ended;
                    while (!ended && !current->Writes.empty() && frame.size() < MaxBatchBytes) {
                        auto& item = current->Writes.front();
                        close = item.Close;
                        frame += item.Frame;
                        if (item.Written) {
                            written.push_back(std::move(item.Written));
                        }
                        current->Writes.pop_front();
                        if (close) {
                            break;
                        }
                    }
                }
                if (ended) {
                    break;
                }
                if (!frame.empty()) {
                    co_await current->Socket->SendTextAsync(std::move(frame));
                    current->LastSent = Stamp(self->clock);
                    for (auto& call : written) {
                        call->Complete({});
                    }
                    written.clear();
                }
                if (close) {
                    try {
                        co_await current->Socket->CloseAsync();
                    } catch (const std::exception&) {
                        // A peer that does not finish the closing handshake is dropped all the same.
                    }
                    self->EndSession(current, std::nullopt, false);
                    break;
                }
            }
        } catch (const std::exception& e) {
            const auto text = fmt::format("The hub connection was lost while writing: {}", e.what());
            for (auto& call : written) {
                call->Fail(CallResult::Failure::Transport, text);
            }
            self->EndSession(current, text, true);
        }
        current->WriterDone->Complete({});
    }

    static asio::awaitable<void> TimerLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
        const auto token = current->Stop.Token();
        const auto keepAlive = self->options.KeepAliveInterval;
        const auto serverTimeout = self->options.ServerTimeout;
        try {
            for (;;) {
                const auto pingAt = FromStamp(current->LastSent) + keepAlive;
                const auto timeoutAt = FromStamp(current->LastReceived) + serverTimeout;
                co_await self->clock.DelayUntilAsync(std::min(pingAt, timeoutAt), token);
                const auto now = self->clock.Now();
                if (now - FromStamp(current->LastReceived) >= serverTimeout) {
                    self->EndSession(current,
                                     fmt::format("The server sent nothing for {} s; the connection is considered lost.",
                                                 Seconds(serverTimeout)),
                                     true);
                    break;
                }
                if (now - FromStamp(current->LastSent) >= keepAlive) {
                    current->LastSent = now.time_since_epoch().count();
                    self->Enqueue(current, Outgoing{FormatPing(), nullptr, false});
                }
            }
        } catch (const OperationCancelledException&) {
            // The session ended.
        } catch (const std::exception& e) {
            self->Log(HubLogLevel::Error, fmt::format("The hub connection's timer failed: {}", e.what()));
        }
        current->TimerDone->Complete({});
    }

    // False when the session has ended: the frame is dropped.
    bool Enqueue(const std::shared_ptr<Session>& current, Outgoing item) {
        std::shared_ptr<Async::Detail::Waiter> writer;
        {
            std::lock_guard lock(mutex);
            if (current->Ended) {
                return false;
            }
            current->Writes.push_back(std::move(item));
            writer = std::move(current->Writer);
        }
        if (writer) {
            writer->Complete({});
        }
        return true;
    }

    // ---- incoming messages --------------------------------------------------------------------

    void HandleRecord(const std::shared_ptr<Session>& current, const std::string& record) {
        HubMessage message;
        try {
            message = ParseHubMessage(record);
        } catch (const std::exception& e) {
            EndSession(current, fmt::format("The server sent an invalid hub message: {}", e.what()), true);
            return;
        }
        switch (static_cast<HubMessageType>(message.Type)) {
        case HubMessageType::Invocation:
            if (message.InvocationId) {
                DispatchRequest(current, std::move(message));
            } else {
                DispatchCommand(std::move(message));
            }
            break;
        case HubMessageType::Completion: {
            std::shared_ptr<CallResult> call;
            if (message.InvocationId) {
                std::lock_guard lock(mutex);
                auto found = current->Pending.find(*message.InvocationId);
                if (found != current->Pending.end()) {
                    call = std::move(found->second);
                    current->Pending.erase(found);
                }
            }
            if (!call) {
                Log(HubLogLevel::Debug, "A completion for no pending invocation was ignored.");
            } else if (message.Error) {
                call->Fail(CallResult::Failure::Hub, std::move(*message.Error));
            } else {
                call->Complete(std::move(message.Result));
            }
            break;
        }
        case HubMessageType::Ping:
            break;
        case HubMessageType::Close:
            EndSession(current,
                       message.Error ? std::optional<std::string>(fmt::format(
                                           "The server closed the connection with an error: {}", *message.Error))
                                     : std::nullopt,
                       message.AllowReconnect);
            break;
        case HubMessageType::StreamInvocation:
            if (message.InvocationId) {
                Enqueue(current, Outgoing{FormatCompletionError(*message.InvocationId, "Streaming is not supported by this client."),
                                          nullptr, false});
            }
            break;
        case HubMessageType::StreamItem:
        case HubMessageType::CancelInvocation:
            Log(HubLogLevel::Debug, "A stream message was ignored: this client starts no streams.");
            break;
        default:
            // Newer protocol messages (acknowledgements, sequences) are optional for a client.
            break;
        }
    }

    void DispatchCommand(HubMessage message) {
        HubCommandHandler handler;
        {
            std::lock_guard lock(mutex);
            if (auto found = commandHandlers.find(message.Target); found != commandHandlers.end()) {
                handler = found->second;
            }
        }
        if (!handler) {
            Log(HubLogLevel::Warning, fmt::format("No handler for the hub method '{}'; the call was dropped.", message.Target));
            return;
        }
        auto self = shared_from_this();
        commands->Post([self, handler = std::move(handler), target = std::move(message.Target),
                        arguments = std::move(message.Arguments)]() {
            return RunCommandAsync(self, handler, target, arguments);
        });
    }

    static asio::awaitable<void> RunCommandAsync(std::shared_ptr<Impl> self, HubCommandHandler handler,
                                                 std::string target, HubArguments arguments) {
        try {
            auto work = handler(std::move(arguments));
            co_await std::move(work);
        } catch (const std::exception& e) {
            self->Log(HubLogLevel::Error, fmt::format("The handler of the hub method '{}' failed: {}", target, e.what()));
        }
    }

    void DispatchRequest(const std::shared_ptr<Session>& current, HubMessage message) {
        HubRequestHandler handler;
        {
            std::lock_guard lock(mutex);
            if (auto found = requestHandlers.find(message.Target); found != requestHandlers.end()) {
                handler = found->second;
            }
        }
        if (!handler) {
            Enqueue(current, Outgoing{FormatCompletionError(*message.InvocationId,
                                                            fmt::format("The client has no handler for '{}'.", message.Target)),
                                      nullptr, false});
            return;
        }
        asio::co_spawn(executor,
                       RunRequestAsync(shared_from_this(), current, std::move(handler), std::move(*message.InvocationId),
                                       std::move(message.Target), std::move(message.Arguments)),
                       asio::detached);
    }

    // The answer goes to the connection the request came on; it is dropped when that one ended.
    static asio::awaitable<void> RunRequestAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current,
                                                 HubRequestHandler handler, std::string id, std::string target,
                                                 HubArguments arguments) {
        std::string frame;
        try {
            auto work = handler(std::move(arguments));
            auto result = co_await std::move(work);
            frame = FormatCompletionResult(id, result);
        } catch (const std::exception& e) {
            self->Log(HubLogLevel::Warning, fmt::format("The handler of the hub request '{}' failed: {}", target, e.what()));
            frame = FormatCompletionError(id, e.what());
        }
        self->Enqueue(current, Outgoing{std::move(frame), nullptr, false});
    }

    // ---- outgoing calls -----------------------------------------------------------------------

    asio::awaitable<RawJson> Call(std::string method, HubArguments arguments, CancelToken token, bool expectsResult) {
        auto call = std::make_shared<CallResult>();
        std::string id;
        if (expectsResult) {
            id = std::to_string(nextInvocationId.fetch_add(1) + 1);
        }
        auto frame = FormatInvocation(expectsResult ? &id : nullptr, method, arguments);
        std::shared_ptr<Session> current;
        CallRefusal refusal = CallRefusal::None;
        std::shared_ptr<Async::Detail::Waiter> writer;
        if (token.IsCancellationRequested()) {
            refusal = CallRefusal::Cancelled;
        } else {
            std::lock_guard lock(mutex);
            if (disposed) {
                refusal = CallRefusal::Disposed;
            } else if (state != HubConnectionState::Connected || !session || session->Ended) {
                refusal = CallRefusal::NotConnected;
            } else {
                current = session;
                if (expectsResult) {
                    current->Pending.emplace(id, call);
                }
                current->Writes.push_back(Outgoing{std::move(frame), expectsResult ? nullptr : call, false});
                writer = std::move(current->Writer);
            }
        }
        if (writer) {
            writer->Complete({});
        }
        return AwaitCallAsync(shared_from_this(), std::move(current), std::move(method), std::move(id), std::move(call),
                              refusal, std::move(token));
    }

    // Raised where the call is awaited, as the caller's thread may not be that one.
    enum class CallRefusal { None, Cancelled, Disposed, NotConnected };

    static asio::awaitable<RawJson> AwaitCallAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current,
                                                   std::string method, std::string id, std::shared_ptr<CallResult> call,
                                                   CallRefusal refusal, CancelToken token) {
        switch (refusal) {
        case CallRefusal::Cancelled:
            throw OperationCancelledException(token);
        case CallRefusal::Disposed:
            throw HubInvalidOperationException("The hub connection has been disposed.");
        case CallRefusal::NotConnected:
            throw HubNotConnectedException(fmt::format("The hub connection is not connected; '{}' was not sent.", method));
        case CallRefusal::None:
            break;
        }
        try {
            auto result = co_await call->WaitAsync(token);
            co_return result;
        } catch (const OperationCancelledException&) {
            if (!id.empty()) {
                std::lock_guard lock(self->mutex);
                current->Pending.erase(id);
            }
            throw;
        }
    }

    // ---- events -------------------------------------------------------------------------------

    // The exception is made on the queue's thread, so it never crosses threads.
    static std::exception_ptr MakeError(const std::optional<std::string>& error) {
        return error ? std::make_exception_ptr(HubTransportException(*error)) : nullptr;
    }

    void RaiseClosed(std::optional<std::string> error) {
        EventHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = closedHandler;
        }
        if (handler) {
            events->Post([handler = std::move(handler), error] { return handler(MakeError(error)); });
        }
    }

    void RaiseReconnecting(std::optional<std::string> error) {
        EventHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = reconnectingHandler;
        }
        if (handler) {
            events->Post([handler = std::move(handler), error] { return handler(MakeError(error)); });
        }
    }

    void RaiseReconnected(std::string connectionId) {
        ReconnectedHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = reconnectedHandler;
        }
        if (handler) {
            events->Post([handler = std::move(handler), connectionId] { return handler(connectionId); });
        }
    }

    asio::any_io_executor executor;
    HubConnectionOptions options;
    IClock& clock;
    Http::HttpClient http;
    std::shared_ptr<Async::SerialWorkQueue> commands;
    std::shared_ptr<Async::SerialWorkQueue> events;
    std::atomic<std::uint64_t> nextInvocationId{0};

    mutable std::mutex mutex;
    HubConnectionState state = HubConnectionState::Disconnected;
    bool disposed = false;
    bool stopping = false;
    std::shared_ptr<Session> session;
    std::shared_ptr<CancelSource> connectCancel;
    // Settled when a started connection is Disconnected again.
    std::shared_ptr<CallResult> runDone;
    std::unordered_map<std::string, HubCommandHandler> commandHandlers;
    std::unordered_map<std::string, HubRequestHandler> requestHandlers;
    EventHandler closedHandler;
    EventHandler reconnectingHandler;
    ReconnectedHandler reconnectedHandler;
};

namespace {

asio::awaitable<void> DiscardResultAsync(asio::awaitable<RawJson> call) {
    co_await std::move(call);
}

asio::awaitable<void> RunQueueAsync(std::shared_ptr<Async::SerialWorkQueue> queue) {
    co_await queue->RunAsync({});
}

} // namespace

std::shared_ptr<HubConnection> HubConnection::Create(asio::any_io_executor executor, HubConnectionOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
    // The queues run for the connection's whole life, across reconnects, so an old command and a
    // new one never overlap.
    asio::co_spawn(impl->executor, RunQueueAsync(impl->commands), asio::detached);
    asio::co_spawn(impl->executor, RunQueueAsync(impl->events), asio::detached);
    return std::shared_ptr<HubConnection>(new HubConnection(std::move(impl)));
}

HubConnection::~HubConnection() {
    impl_->Shutdown();
}

void HubConnection::On(std::string method, HubCommandHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->commandHandlers[std::move(method)] = std::move(handler);
}

void HubConnection::OnRequest(std::string method, HubRequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->requestHandlers[std::move(method)] = std::move(handler);
}

void HubConnection::OnClosed(std::function<asio::awaitable<void>(std::exception_ptr)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->closedHandler = std::move(handler);
}

void HubConnection::OnReconnecting(std::function<asio::awaitable<void>(std::exception_ptr)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->reconnectingHandler = std::move(handler);
}

void HubConnection::OnReconnected(std::function<asio::awaitable<void>(std::string)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->reconnectedHandler = std::move(handler);
}

asio::awaitable<void> HubConnection::StartAsync(CancelToken token) {
    auto impl = impl_;
    co_await impl->StartAsync(std::move(token));
}

asio::awaitable<void> HubConnection::StopAsync() {
    auto impl = impl_;
    co_await impl->StopAsync();
}

asio::awaitable<void> HubConnection::DisposeAsync() {
    auto impl = impl_;
    co_await impl->DisposeAsync();
}

asio::awaitable<RawJson> HubConnection::InvokeAsync(std::string method, HubArguments arguments, CancelToken token) {
    return impl_->Call(std::move(method), std::move(arguments), std::move(token), true);
}

asio::awaitable<void> HubConnection::SendAsync(std::string method, HubArguments arguments, CancelToken token) {
    return DiscardResultAsync(impl_->Call(std::move(method), std::move(arguments), std::move(token), false));
}

HubConnectionState HubConnection::State() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

std::string HubConnection::ConnectionId() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->session ? impl_->session->ConnectionId : std::string();
}

} // namespace Platform::SignalR
