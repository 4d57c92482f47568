// The fake server's inside, shared by its sources: the listener, HTTP and lifetime in
// FakeTessarineServer.cpp, the transport-neutral hub in FakeServerHub.cpp, one file per hub
// transport (FakeServerWebSocket.cpp, FakeServerEventStream.cpp, FakeServerLongPolling.cpp), the
// REST routes in FakeServerRest.cpp, the "/fake/..." control endpoints in FakeServerControl.cpp. Every socket, timer
// and session lives on one strand; the records and scripts sit behind `Mutex` so test threads can read and change them.
#pragma once

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace Velmorant::Tests::FakeServer {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
// The fake's time, read through the system clock as every other wait of the tests is.
inline Clock::time_point Now() { return Platform::Async::SystemClock::Instance().Now(); }

inline constexpr char RecordSeparator = '\x1e';
inline constexpr auto HubPath = "/hubs/sessions";
inline constexpr auto NegotiatePath = "/hubs/sessions/negotiate";
inline constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// --- Wire helpers (FakeTessarineServer.cpp).
std::string PercentDecode(std::string_view text);
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
std::optional<std::string> BearerOf(const Platform::Http::HttpHeaders& headers);
// A hub message with its record separator.
std::string Frame(const json::value& message);
// Throws std::invalid_argument when `text` is not JSON.
json::value ParseRaw(const std::string& text);
json::array ToArray(const std::vector<std::string>& raw);
Response MakeResponse(const Request& request, int status, std::string body,
                      std::string contentType = "application/json");
// The request as recorded: path and query apart, every header, the body.
RestRequest ToRecord(const Request& request, RestEndpoint endpoint, std::string id);

// --- REST routes (FakeServerRest.cpp).
// The control endpoints' name of an endpoint ("agent-run-events", ...).
std::optional<RestEndpoint> RestEndpointNamed(std::string_view name);

// --- Hub messages (FakeServerHub.cpp).
HubAnswer DefaultHubAnswer(const std::string& method);

struct HubRequestFacts;

// A hub connection as the server holds it, whatever its transport: the handshake and the client's
// messages from the bytes its transport hands over, the one ordered queue of frames to the client,
// keep-alive pings and the time-outs. The transport only moves bytes. Strand only.
class HubSession : public std::enable_shared_from_this<HubSession> {
public:
    HubSession(std::shared_ptr<FakeTessarineServer::Impl> server, HubTransport transport);
    virtual ~HubSession() = default;
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    // Queues a frame; nothing once the session ended or a close is on its way.
    void Enqueue(std::string frame);
    // Queues a close message; the transport ends once it has gone out.
    void Close(std::optional<std::string> error, bool allowReconnect);
    // Ends the transport at once without a close message (a reset where a TCP connection is held).
    virtual void Drop() = 0;

    // --- For the transports.
    // Starts the keep-alive and the time-outs; once, when the transport is up.
    void Begin();
    // The client's bytes in order, cut anywhere: messages are split on the record separator.
    void Received(std::string_view bytes);
    // The transport is gone: the record closes and the server's pending calls on it fail. Idempotent.
    void Ended();

    std::uint64_t Serial = 0;
    std::string ConnectionId;
    // The `id` of the transport's requests (the connection token, or the id of negotiate version 0).
    std::string Token;
    const HubTransport Transport;
    bool HandshakeDone = false;
    bool Open = true;
    // A send POST is being handled: a second one at the same time is refused with 409.
    bool SendInFlight = false;

protected:
    // Frames wait in outbox_, or closing_ was set: write them, then end the transport when closing_.
    virtual void Flush() = 0;
    // A transport that keeps itself alive (a held poll) is never timed out for the client's silence.
    [[nodiscard]] virtual bool KeptAlive() const { return false; }

    std::shared_ptr<FakeTessarineServer::Impl> server_;
    std::deque<std::string> outbox_;
    bool closing_ = false;
    asio::steady_timer ticker_;
    Clock::time_point lastReceived_;

private:
    static asio::awaitable<void> TickAsync(std::shared_ptr<HubSession> self);
    std::optional<std::string> HandleText(const std::string& text);
    std::optional<std::string> Handshake(const json::object& request);

    std::string pending_;
    bool handshakeIgnored_ = false;
    bool ended_ = false;
    Clock::time_point opened_;
    Clock::time_point lastPing_;
};

// A call of the server waiting for the client's completion.
struct PendingInvoke {
    explicit PendingInvoke(const Strand& strand) : Timer(strand) {}
    asio::steady_timer Timer;
    std::uint64_t Serial = 0;
    std::optional<HubCompletion> Completion;
    bool Lost = false;
};

// A negotiate answered, waiting for the request that starts a transport.
struct Negotiation {
    std::string ConnectionId;
    std::optional<std::string> Bearer;
    std::vector<HubTransport> Offered;
};

// What a hub request says of itself: its `id`, its bearer token and where that came from.
struct HubRequestFacts {
    std::optional<std::string> Id;
    std::optional<std::string> Bearer;
    bool TokenInQuery = false;
};
HubRequestFacts FactsOf(const Request& request);
// A GET of the hub path that asks for an event stream.
bool IsEventStreamRequest(const Request& request);

struct FakeTessarineServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, FakeTessarineServerOptions options);

    Strand Strand_;
    FakeTessarineServerOptions Options;
    std::optional<ssl::context> Tls;
    tcp::acceptor Acceptor;
    std::uint16_t BoundPort = 0;

    // Under Mutex: records and scripts.
    mutable std::mutex Mutex;
    mutable std::condition_variable ChangedSignal;
    std::vector<HubCall> CallRecords;
    // How many of CallRecords each method has: a waiter woken by every call (a flood of terminal
    // output) then checks in constant time instead of scanning the records under the lock.
    std::unordered_map<std::string, std::size_t> CallCounts;
    std::vector<HubConnectionRecord> ConnectionRecords;
    std::size_t HandshakeCount = 0;
    std::vector<RestRequest> RestRecords;
    std::vector<std::string> ProtocolErrorRecords;
    std::map<std::string, HubAnswer> Answers;
    std::map<std::string, std::deque<HubAnswer>> QueuedAnswers;
    std::deque<RestAnswer> NegotiateQueue;
    std::size_t ResetCount = 0;
    std::deque<std::optional<std::string>> HandshakeFaults;  // an error text, or none to stay silent
    std::size_t IgnoredUpgrades = 0;
    std::deque<int> RefusedUpgrades;      // the status of each refusal to come
    std::deque<int> RefusedEventStreams;  // the status of each refusal to come
    std::optional<std::string> RequiredToken;
    std::vector<HubTransport> OfferedTransports{HubTransport::WebSockets, HubTransport::ServerSentEvents,
                                                HubTransport::LongPolling};
    std::map<RestEndpoint, RestAnswer> RestAnswers;
    std::map<RestEndpoint, std::deque<RestAnswer>> QueuedRestAnswers;
    std::map<std::pair<RestEndpoint, std::string>, RestAnswer> RestAnswersById;
    std::map<std::string, Negotiation> Negotiations;

    // Strand only.
    std::map<std::uint64_t, std::shared_ptr<HubSession>> Sessions;
    // The sessions whose transport runs on plain HTTP requests, by the `id` of those requests.
    std::map<std::string, std::shared_ptr<HubSession>> HttpSessions;
    // The ids of the long-polling connections that ended, one per connection of the server's life:
    // a poll sent before the end may arrive after it, which is no fault of the client.
    std::set<std::string> EndedPollIds;
    std::map<std::uint64_t, std::function<void()>> HttpClosers;
    // The pause between body bytes of an answer being routed, by its request (which outlives it).
    std::map<const Request*, std::chrono::milliseconds> Trickles;
    std::set<asio::steady_timer*> Waiters;
    std::set<asio::steady_timer*> Sleepers;
    std::map<std::string, std::shared_ptr<PendingInvoke>> Pending;
    std::uint64_t NextSerial = 0;
    std::uint64_t NextInvocationId = 0;

    std::atomic<bool> Stopping{false};
    // While set, the hub sessions read nothing more from their sockets.
    std::atomic<bool> ReadingPaused{false};
    std::atomic<bool> Started{false};
    std::atomic<bool> Stopped{false};
    std::atomic<std::size_t> ActiveTasks{0};

    // --- Plumbing (FakeTessarineServer.cpp).
    // Wakes every waiter; call on the strand after a change of the records.
    void Changed();
    void RecordProtocolError(std::string text);
    void Spawn(asio::awaitable<void> work);
    // Waits `delay` on the strand; false when the server stopped meanwhile.
    asio::awaitable<bool> SleepAsync(std::chrono::milliseconds delay);
    // Runs on the strand: true as soon as `done` holds (checked under the mutex), false at the deadline.
    asio::awaitable<bool> WaitUntilAsync(std::function<bool()> done, std::chrono::milliseconds timeout);
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
    // Mutex held.
    // The calls (of `method` when given), removed from the records; under Mutex.
    std::vector<HubCall> TakeCallsLocked(const std::optional<std::string>& method);
    void RecordCallLocked(HubCall call);
    std::optional<HubCall> NthCall(const std::string& method, std::size_t count) const;
    void ClearRecordsLocked();
    void Record(RestRequest record);
    // Waits out the answer's delay, then writes it (trickled, when the answer says so).
    asio::awaitable<Response> AnswerScripted(const Request& request, RestAnswer answer);
    // The body one byte at a time after the whole head; false when the peer or the server went.
    template <class Stream>
    asio::awaitable<bool> TrickleAsync(Stream& stream, Response& response, std::chrono::milliseconds every);
    asio::awaitable<Response> RouteAsync(const Request& request);
    template <class Stream>
    asio::awaitable<void> ServeHttpAsync(Stream stream, std::uint64_t serial);
    asio::awaitable<void> ServeTcpAsync(tcp::socket socket);
    asio::awaitable<void> AcceptLoopAsync();
    asio::awaitable<void> StopOnStrandAsync();

    template <class F>
    void UpdateConnection(std::uint64_t serial, F&& update) {
        {
            std::lock_guard lock(Mutex);
            for (auto& c : ConnectionRecords) {
                if (c.Serial == serial) {
                    update(c);
                }
            }
        }
        Changed();
    }

    // Runs `work` on the strand and waits for its result; never call it on the executor's threads.
    template <class F>
    auto OnStrand(F&& work) {
        if (Strand_.running_in_this_thread()) {
            return work();
        }
        // Wrapped: Asio takes a bare packaged_task for a completion token and claims its future.
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::forward<F>(work));
        auto result = task->get_future();
        asio::post(Strand_, [task] { (*task)(); });
        return result.get();
    }

    // --- Hub (FakeServerHub.cpp).
    asio::awaitable<Response> NegotiateAsync(const Request& request);
    // The negotiation a request starting `transport` names, spent on the way; or the refusal to
    // answer with (a protocol error is recorded where the client broke a rule).
    std::variant<Negotiation, std::pair<int, std::string>> TakeNegotiation(const HubRequestFacts& facts,
                                                                           HubTransport transport);
    // The status of the next refusal scripted in `refusals` (RefusedUpgrades, RefusedEventStreams),
    // taken off it; the refused request's negotiation is spent all the same. None: nothing scripted.
    std::optional<int> TakeRefusal(std::deque<int>& refusals, const HubRequestFacts& facts);
    // True when RequireToken lets `bearer` through.
    bool TokenAccepted(const std::optional<std::string>& bearer) const;
    // Gives the session its serial and record; it then counts among the open connections.
    void AddSession(const std::shared_ptr<HubSession>& session, const Negotiation& negotiation,
                    const HubRequestFacts& facts);
    // Returns an error text when the message breaks the protocol (the connection is then closed).
    std::optional<std::string> HandleHubMessage(const std::shared_ptr<HubSession>& session,
                                                const json::object& message);
    void SessionEnded(const std::shared_ptr<HubSession>& session);
    std::shared_ptr<HubSession> NewestOpenSession() const;
    // Mutex held.
    HubAnswer TakeAnswerLocked(const std::string& method);
    asio::awaitable<void> AnswerLaterAsync(std::shared_ptr<HubSession> session, std::string frame,
                                           std::chrono::milliseconds delay);
    asio::awaitable<HubCompletion> InvokeOnStrandAsync(std::string method, std::vector<std::string> arguments,
                                                       std::chrono::milliseconds timeout);
    std::size_t SendOnStrand(const std::string& method, const std::vector<std::string>& arguments);
    std::size_t CloseOnStrand(const std::optional<std::string>& error, bool allowReconnect);
    std::size_t DropOnStrand();
    std::size_t EndLongPollsOnStrand();

    // --- Transports. Each is instantiated for the plain and the TLS stream.
    // FakeServerWebSocket.cpp: the upgrade request, whatever its path.
    template <class Stream>
    asio::awaitable<void> HubAsync(Stream stream, Request request);
    // FakeServerEventStream.cpp: an event-stream GET; the stream ends with the connection.
    template <class Stream>
    asio::awaitable<void> EventStreamAsync(Stream stream, Request request);
    // FakeServerHub.cpp: the hub's other plain HTTP requests (the send POSTs of both HTTP
    // transports, the polls, the DELETE). No answer when the connection was reset under the request
    // (`reset` does that to it).
    asio::awaitable<std::optional<Response>> HubRequestAsync(const Request& request, std::function<void()> reset);
    asio::awaitable<Response> SendPostAsync(const Request& request, const HubRequestFacts& facts);
    // FakeServerLongPolling.cpp: a GET without an event stream (the first poll starts the transport).
    asio::awaitable<std::optional<Response>> PollAsync(const Request& request, const HubRequestFacts& facts,
                                                       std::function<void()> reset);
    Response DeleteLongPoll(const Request& request, const HubRequestFacts& facts);

    // --- REST (FakeServerRest.cpp).
    asio::awaitable<Response> RestAsync(const Request& request);

    // --- Control (FakeServerControl.cpp).
    asio::awaitable<Response> ControlAsync(const Request& request);
};

// Answers a request that starts no transport and closes the connection.
template <class Stream>
asio::awaitable<void> RefuseAsync(Stream& stream, const Request& request, int status, std::string body) {
    auto response = MakeResponse(request, status, std::move(body));
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, Tuple);
    beast::get_lowest_layer(stream).close();
}

}  // namespace Velmorant::Tests::FakeServer
