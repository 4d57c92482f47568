// The fake server's inside, shared by its sources: the transport and lifetime in
// FakeTessarineServer.cpp, the hub in FakeServerHub.cpp, the REST routes in FakeServerRest.cpp, the
// "/fake/..." control endpoints in FakeServerControl.cpp. Every socket, timer and session lives on
// one strand; the records and scripts sit behind `Mutex` so test threads can read and change them.
#pragma once

#include "fake-server/FakeTessarineServer.hpp"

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

namespace Velmorant::Tests::FakeServer {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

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
Response MakeResponse(const Request& request, int status, std::string body, std::string contentType = "application/json");
// The request as recorded: path and query apart, every header, the body.
RestRequest ToRecord(const Request& request, RestEndpoint endpoint, std::string id);

// --- REST routes (FakeServerRest.cpp).
// The control endpoints' name of an endpoint ("agent-run-events", ...).
std::optional<RestEndpoint> RestEndpointNamed(std::string_view name);

// --- Hub messages (FakeServerHub.cpp).
HubAnswer DefaultHubAnswer(const std::string& method);

// A hub connection as the server holds it, whatever its stream type. Strand only.
struct HubSessionBase {
    virtual ~HubSessionBase() = default;
    virtual void Enqueue(std::string frame) = 0;
    virtual void Close(std::optional<std::string> error, bool allowReconnect) = 0;
    virtual void Drop() = 0;
    std::uint64_t Serial = 0;
    std::string ConnectionId;
    bool HandshakeDone = false;
    bool Open = true;
};

// A call of the server waiting for the client's completion.
struct PendingInvoke {
    explicit PendingInvoke(const Strand& strand) : Timer(strand) {}
    asio::steady_timer Timer;
    std::uint64_t Serial = 0;
    std::optional<HubCompletion> Completion;
    bool Lost = false;
};

// A negotiate answered, waiting for its WebSocket upgrade.
struct Negotiation {
    std::string ConnectionId;
    std::optional<std::string> Bearer;
};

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
    std::deque<std::optional<std::string>> HandshakeFaults; // an error text, or none to stay silent
    std::size_t IgnoredUpgrades = 0;
    std::optional<std::string> RequiredToken;
    std::map<RestEndpoint, RestAnswer> RestAnswers;
    std::map<RestEndpoint, std::deque<RestAnswer>> QueuedRestAnswers;
    std::map<std::pair<RestEndpoint, std::string>, RestAnswer> RestAnswersById;
    std::map<std::string, Negotiation> Negotiations;

    // Strand only.
    std::map<std::uint64_t, std::shared_ptr<HubSessionBase>> Sessions;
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
    template <class Stream> asio::awaitable<bool> TrickleAsync(Stream& stream, Response& response,
                                                               std::chrono::milliseconds every);
    asio::awaitable<Response> RouteAsync(const Request& request);
    template <class Stream> asio::awaitable<void> ServeHttpAsync(Stream stream, std::uint64_t serial);
    asio::awaitable<void> ServeTcpAsync(tcp::socket socket);
    asio::awaitable<void> AcceptLoopAsync();
    asio::awaitable<void> StopOnStrandAsync();

    template <class F> void UpdateConnection(std::uint64_t serial, F&& update) {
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
    template <class F> auto OnStrand(F&& work) {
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
    // Instantiated there for the plain and the TLS stream.
    template <class Stream> asio::awaitable<void> HubAsync(Stream stream, Request request);
    // Returns an error text when the message breaks the protocol (the connection is then closed).
    std::optional<std::string> HandleHubMessage(const std::shared_ptr<HubSessionBase>& session, const json::object& message);
    void SessionEnded(const std::shared_ptr<HubSessionBase>& session);
    std::shared_ptr<HubSessionBase> NewestOpenSession() const;
    // Mutex held.
    HubAnswer TakeAnswerLocked(const std::string& method);
    asio::awaitable<void> AnswerLaterAsync(std::shared_ptr<HubSessionBase> session, std::string frame,
                                           std::chrono::milliseconds delay);
    asio::awaitable<HubCompletion> InvokeOnStrandAsync(std::string method, std::vector<std::string> arguments,
                                                       std::chrono::milliseconds timeout);
    std::size_t SendOnStrand(const std::string& method, const std::vector<std::string>& arguments);
    std::size_t CloseOnStrand(const std::optional<std::string>& error, bool allowReconnect);
    std::size_t DropOnStrand();

    // --- REST (FakeServerRest.cpp).
    asio::awaitable<Response> RestAsync(const Request& request);

    // --- Control (FakeServerControl.cpp).
    asio::awaitable<Response> ControlAsync(const Request& request);
};

} // namespace Velmorant::Tests::FakeServer
