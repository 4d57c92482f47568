// The fake Tessarine server of the tests: the hub "/hubs/sessions" (negotiate; the WebSocket,
// Server-Sent Events and Long Polling transports; the JSON hub protocol) and the REST endpoints, recording every call
// and answering from scripts. New REST routes go in the route table of FakeServerRest.cpp. Thread-safe: every public
// member may be called from any thread; the network runs on one strand. The blocking members (Start, Send, Invoke,
// CloseConnections, DropConnections, the Wait... forms without Async) must not run on the executor's own threads: they
// wait for that strand.
#pragma once

#include "platform/http/HttpHeaders.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmorant::Tests::FakeServer {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The transports a hub connection can run on, named as negotiate names them.
enum class HubTransport { WebSockets, ServerSentEvents, LongPolling };
std::string_view HubTransportName(HubTransport transport);
std::optional<HubTransport> HubTransportNamed(std::string_view name);

// How the fake answers one invocation from the client.
struct HubAnswer {
    enum class Kind { Result, Error, NoAnswer };
    Kind Type = Kind::Result;
    // Raw JSON; empty for a completion without a result member.
    std::string ResultJson = "null";
    std::string ErrorText;
    // The completion goes out this long after the invocation arrived.
    std::chrono::milliseconds Delay{0};

    static HubAnswer Result(std::string json, std::chrono::milliseconds delay = 0ms) {
        return {Kind::Result, std::move(json), {}, delay};
    }
    static HubAnswer Error(std::string text, std::chrono::milliseconds delay = 0ms) {
        return {Kind::Error, {}, std::move(text), delay};
    }
    static HubAnswer None() { return {Kind::NoAnswer, {}, {}, 0ms}; }
};

// One message of the client: an invocation (with an id) or a send (without).
struct HubCall {
    std::uint64_t ConnectionSerial = 0;
    std::string ConnectionId;
    std::string Method;
    std::optional<std::string> InvocationId;
    std::vector<std::string> Arguments;  // each argument's raw JSON text
    std::chrono::system_clock::time_point At;
};

struct HubConnectionRecord {
    std::uint64_t Serial = 0;
    std::string ConnectionId;
    HubTransport Transport = HubTransport::WebSockets;
    // From the Authorization header of the request that started the transport (the upgrade, the
    // event stream's GET, the first poll), or from an access_token query parameter.
    std::optional<std::string> BearerToken;
    bool TokenInQuery = false;
    // The token the negotiate request carried.
    std::optional<std::string> NegotiateBearerToken;
    std::chrono::system_clock::time_point OpenedAt;
    bool HandshakeDone = false;
    bool Open = true;
    std::size_t PingsReceived = 0;
    // The error member of the client's close message, when it sent one.
    std::optional<std::string> ClientCloseError;
    bool ClientSentClose = false;
};

// The completion a client sent for a call of the server.
struct HubCompletion {
    std::optional<std::string> ResultJson;  // raw JSON; none when the member was absent
    std::optional<std::string> Error;
};

enum class RestEndpoint {
    AgentRunEvents,
    Attachment,
    EvalContext,
    Evals,
    JudgeFacts,
    AuthConfig,
    AuthRefresh,
    Negotiate,
    Other
};

struct RestRequest {
    RestEndpoint Endpoint = RestEndpoint::Other;
    std::string Method;
    std::string Path;
    std::string Query;
    // The agent, attachment or session id of the path, as sent (not decoded).
    std::string Id;
    Platform::Http::HttpHeaders Headers;
    std::string Body;
    std::chrono::system_clock::time_point At;
};

struct RestAnswer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
    std::chrono::milliseconds Delay{0};
    // Above zero: the head goes out whole, then the body one byte at a time, each after this pause,
    // as a peer that trickles sends it.
    std::chrono::milliseconds TrickleEvery{0};
    // Extra response headers.
    Platform::Http::HttpHeaders Headers;

    static RestAnswer Of(int status, std::string body, std::string contentType = "application/json",
                         std::chrono::milliseconds delay = 0ms) {
        RestAnswer answer;
        answer.Status = status;
        answer.Body = std::move(body);
        answer.ContentType = std::move(contentType);
        answer.Delay = delay;
        return answer;
    }
};

struct TlsFiles {
    std::string CertificateFile;  // PEM, the chain the server presents
    std::string KeyFile;
};

struct FakeTessarineServerOptions {
    std::optional<TlsFiles> Tls;
    // Server pings on every connection at this interval.
    std::chrono::milliseconds KeepAliveInterval = 15s;
    // A connection that sends nothing for this long is closed with an error, as a real server does.
    std::chrono::milliseconds ClientTimeout = 30s;
    std::chrono::milliseconds HandshakeTimeout = 15s;
    // A held poll with nothing to deliver is answered 200 empty after this, as a real server does.
    std::chrono::milliseconds LongPollTimeout = 90s;
    // The "/fake/..." endpoints that let another process script the server (the standalone program).
    bool ControlEndpoints = false;
};

class FakeTessarineServer {
public:
    // The executor's threads must outlive the server.
    explicit FakeTessarineServer(asio::any_io_executor executor, FakeTessarineServerOptions options = {});
    // Stops when StopAsync was not awaited (blocks; never call it on one of the executor's threads).
    ~FakeTessarineServer();
    FakeTessarineServer(const FakeTessarineServer&) = delete;
    FakeTessarineServer& operator=(const FakeTessarineServer&) = delete;

    // Binds 127.0.0.1:port (0: any free port).
    void Start(std::uint16_t port = 0);
    [[nodiscard]] std::uint16_t Port() const;
    // "http://127.0.0.1:<port>" ("https://" with TLS), no trailing slash.
    [[nodiscard]] std::string BaseUrl() const;
    [[nodiscard]] std::string HubUrl() const;
    // Closes the listener and every connection, fails pending calls, waits for every task.
    asio::awaitable<void> StopAsync();

    // --- Scripts for the client's invocations. A queued answer is used once, before the standing one.
    void SetAnswer(const std::string& method, HubAnswer answer);
    void QueueAnswer(const std::string& method, HubAnswer answer);
    // The next negotiate requests get these answers instead of a fresh connection (redirects,
    // offers without WebSockets, refusals).
    void QueueNegotiateAnswer(RestAnswer answer);
    // The next `count` negotiate requests are answered with `status`.
    void RefuseConnections(std::size_t count, int status = 503);
    // The next `count` TCP connections are reset as soon as they are accepted.
    void ResetConnections(std::size_t count);
    // The next `count` handshakes are answered with this error and the connection closed.
    void FailHandshakes(std::size_t count, std::string error = "Handshake refused by the test.");
    // The next `count` handshakes get no answer at all.
    void IgnoreHandshakes(std::size_t count);
    // The next `count` WebSocket upgrade requests get no answer: each is recorded (as
    // RestEndpoint::Other) and held open until the client leaves or the server stops.
    void IgnoreUpgrades(std::size_t count);
    // When set, every hub request (negotiate, upgrade, event stream, send, poll, DELETE) with another
    // bearer token is answered 401.
    void RequireToken(std::optional<std::string> token);
    // What negotiate offers, in this order (default: all three, WebSockets first). Starting a
    // transport the negotiation did not offer is answered 404 and recorded as a protocol error.
    void SetTransports(std::vector<HubTransport> offered);
    // The next `count` WebSocket upgrades are answered with `status` (the connection token is spent).
    void RefuseUpgrades(std::size_t count, int status = 400);
    // The next `count` event-stream GETs are answered with `status`; the stream never opens.
    void RefuseEventStreams(std::size_t count, int status = 400);
    // Ends every open long-polling connection as a server does: the held poll, or the next one,
    // is answered 204. Returns how many it ended.
    std::size_t EndLongPolls();

    // --- Faults on the open connections, whatever their transport; each returns how many it reached.
    // Sends a close message (error member only when given), then ends the transport (closes the
    // WebSocket or the event stream; over long polling, the poll after the one that carries it gets 204).
    std::size_t CloseConnections(std::optional<std::string> error, bool allowReconnect);
    // Resets the TCP connections without any close message: the WebSocket, the event stream, the
    // held poll; a long-polling connection's id is forgotten (its later requests get 404).
    std::size_t DropConnections();
    // A server that stops taking what the client writes (TCP's buffers fill, the connection stays
    // up and its pings keep going; a send POST is answered only once resumed) until resumed.
    void PauseReading(bool paused);

    // --- Calls of the server to the newest open connection (after its handshake).
    // Without an invocation id: completes when queued on every open connection; returns their count.
    asio::awaitable<std::size_t> SendAsync(std::string method, std::vector<std::string> argumentsJson);
    // With an id: the client's completion. Throws std::runtime_error when no connection is open,
    // the connection ends first or `timeout` passes.
    asio::awaitable<HubCompletion> InvokeAsync(std::string method, std::vector<std::string> argumentsJson,
                                               std::chrono::milliseconds timeout = 10s);
    // Blocking forms for test threads.
    std::size_t Send(std::string method, std::vector<std::string> argumentsJson);
    HubCompletion Invoke(std::string method, std::vector<std::string> argumentsJson,
                         std::chrono::milliseconds timeout = 10s);

    // --- Records (copies).
    [[nodiscard]] std::vector<HubCall> Calls() const;
    [[nodiscard]] std::vector<HubCall> CallsNamed(const std::string& method) const;
    // The calls (of `method` when given), forgotten as they are handed over: a long run reads its
    // records as it goes without missing a call or letting them grow.
    std::vector<HubCall> TakeCalls(const std::optional<std::string>& method = std::nullopt);
    [[nodiscard]] std::vector<HubConnectionRecord> Connections() const;
    [[nodiscard]] std::size_t OpenConnectionCount() const;
    [[nodiscard]] std::vector<RestRequest> RestRequests() const;
    [[nodiscard]] std::vector<RestRequest> RestRequestsTo(RestEndpoint endpoint) const;
    // Everything the client sent that the protocol does not allow, and calls of the daemon's hub
    // methods with a wrong number of arguments (answered with a server error), in words; empty when clean.
    [[nodiscard]] std::vector<std::string> ProtocolErrors() const;
    void ClearRecords();

    // --- Waits for tests, bounded by `timeout`. The blocking forms must not run on the executor.
    // The `count`-th call named `method` since the last ClearRecords (1 for the first).
    std::optional<HubCall> WaitForCall(const std::string& method, std::size_t count = 1,
                                       std::chrono::milliseconds timeout = 10s) const;
    asio::awaitable<std::optional<HubCall>> WaitForCallAsync(std::string method, std::size_t count = 1,
                                                             std::chrono::milliseconds timeout = 10s) const;
    // Until `count` connections have completed their handshake since the last ClearRecords.
    bool WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    asio::awaitable<bool> WaitForHandshakesAsync(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    // Until no connection is open.
    bool WaitForNoOpenConnection(std::chrono::milliseconds timeout = 10s) const;
    bool WaitForRestRequest(RestEndpoint endpoint, std::size_t count = 1,
                            std::chrono::milliseconds timeout = 10s) const;

    // --- REST scripts. Defaults: 200 "{}" for the posts, {"provider":"None"} for "/auth/config",
    // a fixed token for "/auth/refresh", 404 for unknown attachments and evaluation contexts.
    void SetRestAnswer(RestEndpoint endpoint, RestAnswer answer);
    void QueueRestAnswer(RestEndpoint endpoint, RestAnswer answer);
    // The answer for one id of the path (a session, an attachment): after the queued answers,
    // before the standing one.
    void SetRestAnswerFor(RestEndpoint endpoint, const std::string& id, RestAnswer answer);
    void SetAttachment(const std::string& id, std::string bytes, std::string contentType = "application/octet-stream");

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Velmorant::Tests::FakeServer
