// HubConnection: one SignalR client connection (JSON protocol 1, text transfer format) over
// WebSockets, Server-Sent Events or Long Polling, the first of Transports that the server offers
// and that starts, with automatic reconnect. Thread-safe: every member may be called from any thread; one mutex guards
// the state, the current session's write queue and its pending calls. Handlers and events run on
// the executor, never on the receive loop. Dispose (or stop) before dropping the last reference.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/ProxySettings.hpp"
#include "platform/json/RawJson.hpp"
#include "platform/log/Logger.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "platform/signalr/HubTransportType.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::SignalR {

using namespace std::chrono_literals;

using HubArguments = std::vector<Json::RawJson>;

// A stalled server must not grow the daemon's memory: senders wait for room beyond about a second
// of heavy terminal output.
inline constexpr std::size_t DefaultMaxQueuedSendBytes = std::size_t{1} << 20;
// Server calls held at once (queued or running, answers not yet written); beyond it the client
// stops reading, so TCP's flow control slows the server down.
inline constexpr std::size_t DefaultMaxServerCallsInFlight = 1024;

enum class HubConnectionState { Disconnected, Connecting, Connected, Reconnecting };

// Where a call's message joins the write queue.
enum class QueuePlace {
    // Behind every message before it, waiting for room while the queue is full.
    InTurn,
    // Before every message not yet written, without waiting for room: for a small call with a
    // deadline (a heartbeat) that must not wait behind bulk output and that no message depends on.
    Ahead,
};

// The bearer token for the next negotiation, or none to connect without one. Its error fails the
// attempt.
using AccessTokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// Asked with the number of earlier retries of this outage (0 first): the wait before the next
// attempt, or none to stop reconnecting.
using ReconnectPolicy = std::function<std::optional<Async::IClock::Duration>(int previousRetryCount)>;
// A server call without an invocation id; such calls run one at a time in arrival order.
using HubCommandHandler = std::function<boost::asio::awaitable<void>(HubArguments)>;
// A server call with an invocation id; runs concurrently, its value (or error text) is the answer.
using HubRequestHandler = std::function<boost::asio::awaitable<Json::RawJson>(HubArguments)>;

struct HubConnectionOptions {
    // http or https; the negotiation is POSTed to "<Url>/negotiate?negotiateVersion=1".
    std::string Url;
    AccessTokenProvider AccessToken;
    // Empty: a lost connection is closed, not reconnected.
    ReconnectPolicy Reconnect;
    // A ping goes out when nothing was sent for this long.
    Async::IClock::Duration KeepAliveInterval = 15s;
    // The connection is lost when nothing arrives for this long.
    Async::IClock::Duration ServerTimeout = 30s;
    // The negotiation, redirects included: a POST of a few hundred bytes that takes longer has a
    // dead server behind it, and the HTTP client's own limit is far longer.
    Async::IClock::Duration NegotiateTimeout = 15s;
    Async::IClock::Duration HandshakeTimeout = 15s;
    // How long a stop waits for the closing handshake before dropping the socket.
    Async::IClock::Duration StopTimeout = 5s;
    // Those the client may use, tried in this order among those the server offers with text
    // frames; the next is tried, after a negotiation of its own, when one cannot start.
    std::vector<HubTransportType> Transports = {HubTransportType::WebSockets, HubTransportType::ServerSentEvents,
                                                HubTransportType::LongPolling};
    // A long poll unanswered for this long is given up and polled again: a server holds an empty
    // poll for about 90 s, so this leaves it a margin.
    Async::IClock::Duration LongPollTimeout = 110s;
    std::size_t MaxMessageBytes = std::size_t{16} << 20;
    std::size_t MaxQueuedSendBytes = DefaultMaxQueuedSendBytes;
    std::size_t MaxServerCallsInFlight = DefaultMaxServerCallsInFlight;
    // None: read HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
    std::optional<Http::ProxySettings> Proxy;
    // Default: writes nothing. HubLog's messages, under HubLog::Category by convention.
    Platform::Log::Logger Logger;
};

class HubConnection {
public:
    // `clock` must outlive the connection; the negotiation's HTTP requests and the transports'
    // time-outs run on it too.
    static std::shared_ptr<HubConnection> Create(boost::asio::any_io_executor executor, Async::IClock& clock,
                                                 HubConnectionOptions options);
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    // Replaces the handler of that method (case-sensitive). A call without a handler is dropped;
    // a request without one is answered with an error.
    void On(std::string method, HubCommandHandler handler);
    void OnRequest(std::string method, HubRequestHandler handler);

    // Raised one at a time, in order, on the executor. Closed comes only for a started connection
    // that ended without an automatic reconnect (the error is null after a stop), once the state
    // is Disconnected, so the handler may start again.
    void OnClosed(std::function<boost::asio::awaitable<void>(std::exception_ptr)> handler);
    void OnReconnecting(std::function<boost::asio::awaitable<void>(std::exception_ptr)> handler);
    void OnReconnected(std::function<boost::asio::awaitable<void>(std::string connectionId)> handler);

    // Only from Disconnected. Fails (and stays Disconnected, no Closed event) when the first
    // connection cannot be made; a stop meanwhile makes it fail as cancelled.
    boost::asio::awaitable<void> StartAsync(Async::CancelToken token);
    // Cancels connecting or reconnecting, closes the socket (bounded by StopTimeout) and waits
    // until the state is Disconnected. Nothing to do when disconnected.
    boost::asio::awaitable<void> StopAsync();
    // Stops for good; later calls fail.
    boost::asio::awaitable<void> DisposeAsync();

    // Both put the message on the one write queue before returning, so calls made in order go out
    // in order even when their awaitables are never awaited. While the queue holds
    // MaxQueuedSendBytes the message waits in line and its awaitable waits with it until the writer
    // has room (a caller that awaits is held there); cancelling that wait sends nothing. Not
    // connected: the awaitable raises HubNotConnectedException and nothing is sent.
    // QueuePlace::Ahead puts the message before what is not yet written instead (in call order
    // among such messages) and never waits for room.
    // Completes with the server's result (no value when it sent none); a completion error raises
    // HubException with the server's text; a lost connection HubTransportException.
    [[nodiscard]] boost::asio::awaitable<Json::RawJson> InvokeAsync(std::string method, HubArguments arguments,
                                                                    Async::CancelToken token,
                                                                    QueuePlace place = QueuePlace::InTurn);
    // Completes when the message is written; the server sends no answer.
    [[nodiscard]] boost::asio::awaitable<void> SendAsync(std::string method, HubArguments arguments,
                                                         Async::CancelToken token);

    [[nodiscard]] HubConnectionState State() const;
    // Bytes of messages in the write queue now (for tests and diagnostics): at most
    // MaxQueuedSendBytes (and the calls placed ahead), or the one message that is larger on its own.
    [[nodiscard]] std::size_t QueuedSendBytes() const;
    // Of the current connection; empty while not connected.
    [[nodiscard]] std::string ConnectionId() const;
    // The transport of the current connection; none while not connected.
    [[nodiscard]] std::optional<HubTransportType> Transport() const;

    struct Impl;

private:
    explicit HubConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace Platform::SignalR
