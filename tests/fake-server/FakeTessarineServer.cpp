// The fake server's network side: one Beast listener for REST, negotiate and the hub WebSocket.
// Every socket, timer and session lives on one strand; the records and scripts sit behind one
// mutex so that test threads can read and change them while the network runs.
#include "fake-server/FakeTessarineServer.hpp"

#include "platform/fs/RandomId.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Velmorant::Tests::FakeServer {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char RecordSeparator = '\x1e';
constexpr std::size_t MaxRequestBodyBytes = std::size_t{16} << 20;
constexpr std::size_t MaxHubMessageBytes = std::size_t{16} << 20;
constexpr auto HttpReadTimeout = 30s;
constexpr auto StopTimeout = 10s;
constexpr auto HubPath = "/hubs/sessions";
constexpr auto NegotiatePath = "/hubs/sessions/negotiate";

constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

RestAnswer MakeRest(int status, std::string body, std::string contentType = "application/json",
                    std::chrono::milliseconds delay = 0ms) {
    return RestAnswer::Of(status, std::move(body), std::move(contentType), delay);
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto hex = std::string(text.substr(i + 1, 2));
            char* end = nullptr;
            auto value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> BearerOf(const Platform::Http::HttpHeaders& headers) {
    auto value = headers.TryGet("Authorization");
    constexpr std::string_view Prefix = "Bearer ";
    if (!value || value->size() < Prefix.size() || value->compare(0, Prefix.size(), Prefix) != 0) {
        return std::nullopt;
    }
    return value->substr(Prefix.size());
}

std::string Frame(const json::value& message) { return json::serialize(message) + RecordSeparator; }

json::value ParseRaw(const std::string& text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec) {
        throw std::invalid_argument("not JSON: " + text);
    }
    return value;
}

json::array ToArray(const std::vector<std::string>& raw) {
    json::array array;
    for (const auto& item : raw) {
        array.push_back(ParseRaw(item));
    }
    return array;
}

std::string CloseMessage(const std::optional<std::string>& error, bool allowReconnect) {
    json::object close{{"type", 7}};
    if (error) {
        close["error"] = *error;
    }
    if (allowReconnect) {
        close["allowReconnect"] = true;
    }
    return Frame(close);
}

std::string CompletionMessage(const std::string& invocationId, const HubAnswer& answer) {
    json::object completion{{"type", 3}, {"invocationId", invocationId}};
    if (answer.Type == HubAnswer::Kind::Error) {
        completion["error"] = answer.ErrorText;
    } else if (!answer.ResultJson.empty()) {
        completion["result"] = ParseRaw(answer.ResultJson);
    }
    return Frame(completion);
}

std::string RestEndpointName(RestEndpoint endpoint) {
    switch (endpoint) {
    case RestEndpoint::AgentRunEvents: return "agent-run-events";
    case RestEndpoint::Attachment: return "attachment";
    case RestEndpoint::EvalContext: return "eval-context";
    case RestEndpoint::Evals: return "evals";
    case RestEndpoint::JudgeFacts: return "judge-facts";
    case RestEndpoint::AuthConfig: return "auth-config";
    case RestEndpoint::AuthRefresh: return "auth-refresh";
    case RestEndpoint::Negotiate: return "negotiate";
    case RestEndpoint::Other: break;
    }
    return "other";
}

std::optional<RestEndpoint> RestEndpointFromName(std::string_view name) {
    for (auto e : {RestEndpoint::AgentRunEvents, RestEndpoint::Attachment, RestEndpoint::EvalContext, RestEndpoint::Evals,
                   RestEndpoint::JudgeFacts, RestEndpoint::AuthConfig, RestEndpoint::AuthRefresh, RestEndpoint::Negotiate}) {
        if (RestEndpointName(e) == name) {
            return e;
        }
    }
    return std::nullopt;
}

// The route of a REST path: endpoint, the method it takes and the id segment.
struct RestRoute {
    RestEndpoint Endpoint = RestEndpoint::Other;
    std::string Method;
    std::string Id;
};

std::optional<RestRoute> MatchRest(std::string_view path) {
    auto between = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
        if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
            return std::nullopt;
        }
        auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        if (id.find('/') != std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(id);
    };
    if (path == "/auth/config") {
        return RestRoute{RestEndpoint::AuthConfig, "GET", {}};
    }
    if (path == "/auth/refresh") {
        return RestRoute{RestEndpoint::AuthRefresh, "POST", {}};
    }
    if (auto id = between("/api/agent-runs/", "/events")) {
        return RestRoute{RestEndpoint::AgentRunEvents, "POST", *id};
    }
    if (auto id = between("/api/attachments/", "")) {
        return RestRoute{RestEndpoint::Attachment, "GET", *id};
    }
    if (auto id = between("/api/sessions/", "/eval-context")) {
        return RestRoute{RestEndpoint::EvalContext, "GET", *id};
    }
    if (auto id = between("/api/sessions/", "/evals")) {
        return RestRoute{RestEndpoint::Evals, "POST", *id};
    }
    if (auto id = between("/api/sessions/", "/judge-facts")) {
        return RestRoute{RestEndpoint::JudgeFacts, "POST", *id};
    }
    return std::nullopt;
}

RestAnswer DefaultRestAnswer(RestEndpoint endpoint) {
    switch (endpoint) {
    case RestEndpoint::AgentRunEvents:
    case RestEndpoint::Evals:
    case RestEndpoint::JudgeFacts: return MakeRest(200, "{}");
    case RestEndpoint::AuthConfig: return MakeRest(200, R"({"provider":"None"})");
    case RestEndpoint::AuthRefresh:
        return MakeRest(200, R"({"access_token":"fake-refreshed-access-token","expires_in":3600,"username":"fake-user"})");
    default: return MakeRest(404, R"({"error":"not found"})");
    }
}

// The daemon-to-server hub methods and the number of arguments each takes; other names are
// left to the tests' scripts.
std::optional<std::size_t> KnownArgumentCount(std::string_view method) {
    static const std::map<std::string_view, std::size_t> counts = {
        {"DaemonConnect", 1}, {"DaemonUpdateRepoPaths", 1}, {"DaemonPing", 0}, {"AgentRegistered", 1},
        {"AgentStatusChanged", 1}, {"AgentUnregistered", 1}, {"LaunchFailed", 1}, {"RequestPermission", 4},
        {"EndAgentSession", 2}, {"SendTerminalOutput", 1}, {"EvalStarted", 1}, {"EvalQuestionStarted", 1},
        {"EvalQuestionCompleted", 1}, {"EvalQuestionFailed", 1}, {"EvalFinished", 1}, {"EvalFailed", 1},
        {"EvalRetrospectiveStarted", 1}, {"EvalRetrospectiveCompleted", 1}, {"EvalRetrospectiveFailed", 1},
    };
    auto found = counts.find(method);
    return found == counts.end() ? std::nullopt : std::optional<std::size_t>(found->second);
}

HubAnswer DefaultHubAnswer(const std::string& method) {
    if (method == "DaemonPing") {
        return HubAnswer::Result("true");
    }
    if (method == "RequestPermission") {
        return HubAnswer::Result(R"({"behavior":"allow"})");
    }
    return HubAnswer::Result("null");
}

json::value CallToJson(const HubCall& call) {
    json::array args;
    for (const auto& a : call.Arguments) {
        args.push_back(ParseRaw(a));
    }
    json::object o{{"connection_serial", call.ConnectionSerial}, {"connection_id", call.ConnectionId},
                   {"method", call.Method}, {"arguments", std::move(args)},
                   {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(call.At.time_since_epoch()).count()}};
    o["invocation_id"] = call.InvocationId ? json::value(*call.InvocationId) : json::value(nullptr);
    return o;
}

std::int64_t Int(const json::object& o, std::string_view key, std::int64_t fallback) {
    auto* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : fallback;
}

std::chrono::milliseconds Millis(const json::object& o, std::string_view key, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(Int(o, key, fallback.count()));
}

std::string Text(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::vector<std::string> RawArguments(const json::object& o) {
    std::vector<std::string> out;
    if (auto* v = o.if_contains("arguments"); v && v->is_array()) {
        for (const auto& a : v->as_array()) {
            out.push_back(json::serialize(a));
        }
    }
    return out;
}

} // namespace

// A hub connection as the server holds it, whatever its stream type.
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

struct PendingInvoke {
    explicit PendingInvoke(const Strand& strand) : Timer(strand) {}
    asio::steady_timer Timer;
    std::uint64_t Serial = 0;
    std::optional<HubCompletion> Completion;
    bool Lost = false;
};

struct Negotiation {
    std::string ConnectionId;
    std::optional<std::string> Bearer;
};

struct FakeTessarineServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, FakeTessarineServerOptions options)
        : Strand_(asio::make_strand(executor)), Options(std::move(options)), Acceptor(Strand_) {
        if (Options.Tls) {
            Tls.emplace(ssl::context::tls_server);
            Tls->use_certificate_chain_file(Options.Tls->CertificateFile);
            Tls->use_private_key_file(Options.Tls->KeyFile, ssl::context::pem);
        }
    }

    Strand Strand_;
    FakeTessarineServerOptions Options;
    std::optional<ssl::context> Tls;
    tcp::acceptor Acceptor;
    std::uint16_t BoundPort = 0;

    // Under Mutex: records and scripts.
    mutable std::mutex Mutex;
    mutable std::condition_variable ChangedSignal;
    std::vector<HubCall> CallRecords;
    std::vector<HubConnectionRecord> ConnectionRecords;
    std::size_t HandshakeCount = 0;
    std::vector<RestRequest> RestRecords;
    std::vector<std::string> ProtocolErrorRecords;
    std::map<std::string, HubAnswer> Answers;
    std::map<std::string, std::deque<HubAnswer>> QueuedAnswers;
    std::deque<RestAnswer> NegotiateQueue;
    std::size_t ResetCount = 0;
    std::deque<std::optional<std::string>> HandshakeFaults; // an error text, or none to stay silent
    std::optional<std::string> RequiredToken;
    std::map<RestEndpoint, RestAnswer> RestAnswers;
    std::map<RestEndpoint, std::deque<RestAnswer>> QueuedRestAnswers;
    std::map<std::string, std::pair<std::string, std::string>> Attachments;
    std::map<std::string, Negotiation> Negotiations;

    // Strand only.
    std::map<std::uint64_t, std::shared_ptr<HubSessionBase>> Sessions;
    std::map<std::uint64_t, std::function<void()>> HttpClosers;
    std::set<asio::steady_timer*> Waiters;
    std::set<asio::steady_timer*> Sleepers;
    std::map<std::string, std::shared_ptr<PendingInvoke>> Pending;
    std::uint64_t NextSerial = 0;
    std::uint64_t NextInvocationId = 0;

    std::atomic<bool> Stopping{false};
    std::atomic<bool> Started{false};
    std::atomic<bool> Stopped{false};
    std::atomic<std::size_t> ActiveTasks{0};

    // Wakes every waiter; call on the strand after a change of the records.
    void Changed() {
        ChangedSignal.notify_all();
        for (auto* timer : Waiters) {
            timer->cancel();
        }
    }

    void RecordProtocolError(std::string text) {
        {
            std::lock_guard lock(Mutex);
            ProtocolErrorRecords.push_back(std::move(text));
        }
        Changed();
    }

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

    void Spawn(asio::awaitable<void> work) {
        ++ActiveTasks;
        asio::co_spawn(Strand_, std::move(work), [self = shared_from_this()](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "fake server task failed: %s\n", e.what());
                }
            }
            --self->ActiveTasks;
            self->Changed();
        });
    }

    // Waits `delay` on the strand; false when the server stopped meanwhile.
    asio::awaitable<bool> SleepAsync(std::chrono::milliseconds delay) {
        if (delay <= 0ms) {
            co_return !Stopping;
        }
        asio::steady_timer timer(Strand_, delay);
        Sleepers.insert(&timer);
        co_await timer.async_wait(Tuple);
        Sleepers.erase(&timer);
        co_return !Stopping;
    }

    // Runs on the strand: true as soon as `done` holds (checked under the mutex), false at the deadline.
    asio::awaitable<bool> WaitUntilAsync(std::function<bool()> done, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(Mutex);
                if (done()) {
                    co_return true;
                }
            }
            if (Clock::now() >= deadline || Stopping) {
                co_return false;
            }
            asio::steady_timer timer(Strand_, deadline);
            Waiters.insert(&timer);
            co_await timer.async_wait(Tuple);
            Waiters.erase(&timer);
        }
    }

    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(Mutex);
        return ChangedSignal.wait_for(lock, timeout, done);
    }

    std::optional<HubCall> NthCall(const std::string& method, std::size_t count) const {
        std::size_t seen = 0;
        for (const auto& call : CallRecords) {
            if (call.Method == method && ++seen == count) {
                return call;
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<HubSessionBase> NewestOpenSession() const {
        for (auto it = Sessions.rbegin(); it != Sessions.rend(); ++it) {
            if (it->second->Open && it->second->HandshakeDone) {
                return it->second;
            }
        }
        return nullptr;
    }

    // --- Hub messages (strand).

    // Mutex held.
    HubAnswer TakeAnswerLocked(const std::string& method) {
        if (auto q = QueuedAnswers.find(method); q != QueuedAnswers.end() && !q->second.empty()) {
            auto answer = std::move(q->second.front());
            q->second.pop_front();
            return answer;
        }
        if (auto a = Answers.find(method); a != Answers.end()) {
            return a->second;
        }
        return DefaultHubAnswer(method);
    }

    asio::awaitable<void> AnswerLaterAsync(std::shared_ptr<HubSessionBase> session, std::string frame,
                                           std::chrono::milliseconds delay) {
        // Awaited outside the condition: g++ 12 miscompiles co_await inside "&&".
        bool running = co_await SleepAsync(delay);
        if (running && session->Open) {
            session->Enqueue(std::move(frame));
        }
    }

    // Returns an error text when the message breaks the protocol (the connection is then closed).
    std::optional<std::string> HandleHubMessage(const std::shared_ptr<HubSessionBase>& session, const json::object& message) {
        auto* typeValue = message.if_contains("type");
        if (typeValue == nullptr || !typeValue->is_int64()) {
            return "a message without an integer type";
        }
        auto* idValue = message.if_contains("invocationId");
        if (idValue != nullptr && !idValue->is_string()) {
            return "an invocationId that is not a string";
        }
        std::optional<std::string> invocationId;
        if (idValue != nullptr) {
            invocationId = std::string(idValue->as_string());
        }
        switch (typeValue->as_int64()) {
        case 1: {
            auto* target = message.if_contains("target");
            auto* arguments = message.if_contains("arguments");
            if (target == nullptr || !target->is_string() || target->as_string().empty()) {
                return "an invocation without a target";
            }
            if (arguments == nullptr || !arguments->is_array()) {
                return "an invocation without an arguments array";
            }
            if (message.contains("streamIds")) {
                RecordProtocolError("an invocation with stream arguments");
                if (invocationId) {
                    session->Enqueue(CompletionMessage(*invocationId, HubAnswer::Error("Streaming is not supported.")));
                }
                return std::nullopt;
            }
            HubCall call{session->Serial, session->ConnectionId, std::string(target->as_string()), invocationId, {},
                         std::chrono::system_clock::now()};
            for (const auto& a : arguments->as_array()) {
                call.Arguments.push_back(json::serialize(a));
            }
            auto expected = KnownArgumentCount(call.Method);
            const bool countMatches = !expected || *expected == call.Arguments.size();
            std::optional<HubAnswer> scripted;
            {
                // The answer is chosen together with the record: a test that has seen the call and then
                // changes the script changes only the calls after it.
                std::lock_guard lock(Mutex);
                CallRecords.push_back(call);
                if (countMatches && invocationId) {
                    scripted = TakeAnswerLocked(call.Method);
                }
            }
            Changed();
            if (!countMatches) {
                // A real server fails the call this way and keeps the connection.
                auto text = "Failed to invoke '" + call.Method + "' due to an error on the server. InvalidDataException: "
                            "Invocation provides " + std::to_string(call.Arguments.size()) +
                            " argument(s) but target expects " + std::to_string(*expected) + ".";
                RecordProtocolError(call.Method + " with " + std::to_string(call.Arguments.size()) + " argument(s)");
                if (invocationId) {
                    session->Enqueue(CompletionMessage(*invocationId, HubAnswer::Error(text)));
                }
                return std::nullopt;
            }
            if (!scripted) {
                return std::nullopt;
            }
            auto answer = std::move(*scripted);
            if (answer.Type == HubAnswer::Kind::NoAnswer) {
                return std::nullopt;
            }
            auto frame = CompletionMessage(*invocationId, answer);
            if (answer.Delay > 0ms) {
                Spawn(AnswerLaterAsync(session, std::move(frame), answer.Delay));
            } else {
                session->Enqueue(std::move(frame));
            }
            return std::nullopt;
        }
        case 3: {
            if (!invocationId) {
                return "a completion without an invocationId";
            }
            auto* result = message.if_contains("result");
            auto* error = message.if_contains("error");
            if (result != nullptr && error != nullptr) {
                return "a completion with both a result and an error";
            }
            if (error != nullptr && !error->is_string()) {
                return "a completion whose error is not a string";
            }
            auto pending = Pending.find(*invocationId);
            if (pending == Pending.end() || pending->second->Serial != session->Serial) {
                RecordProtocolError("a completion for an unknown invocation " + *invocationId);
                return std::nullopt;
            }
            HubCompletion completion;
            if (result != nullptr) {
                completion.ResultJson = json::serialize(*result);
            }
            if (error != nullptr) {
                completion.Error = std::string(error->as_string());
            }
            pending->second->Completion = std::move(completion);
            pending->second->Timer.cancel();
            Pending.erase(pending);
            return std::nullopt;
        }
        case 4:
            RecordProtocolError("a stream invocation");
            if (invocationId) {
                session->Enqueue(CompletionMessage(*invocationId, HubAnswer::Error("Streaming is not supported.")));
            }
            return std::nullopt;
        case 5:
            return std::nullopt; // cancelling a stream that never started: nothing to do
        case 6:
            UpdateConnection(session->Serial, [](HubConnectionRecord& c) { ++c.PingsReceived; });
            return std::nullopt;
        case 7: {
            std::optional<std::string> error;
            if (auto* e = message.if_contains("error"); e != nullptr && e->is_string()) {
                error = std::string(e->as_string());
            }
            UpdateConnection(session->Serial, [&](HubConnectionRecord& c) {
                c.ClientSentClose = true;
                c.ClientCloseError = error;
            });
            return std::nullopt;
        }
        default:
            return "a message of type " + std::to_string(typeValue->as_int64()) + ", which was not negotiated";
        }
    }

    void SessionEnded(const std::shared_ptr<HubSessionBase>& session) {
        session->Open = false;
        Sessions.erase(session->Serial);
        for (auto& [id, pending] : Pending) {
            if (pending->Serial == session->Serial) {
                pending->Lost = true;
                pending->Timer.cancel();
            }
        }
        UpdateConnection(session->Serial, [](HubConnectionRecord& c) { c.Open = false; });
    }

    // --- HTTP (strand).

    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    static Response MakeResponse(const Request& request, int status, std::string body,
                                 std::string contentType = "application/json") {
        Response response{static_cast<http::status>(status), request.version()};
        response.set(http::field::content_type, contentType);
        response.body() = std::move(body);
        return response;
    }

    static RestRequest ToRecord(const Request& request, RestEndpoint endpoint, std::string id) {
        RestRequest record;
        record.Endpoint = endpoint;
        record.Method = std::string(request.method_string());
        auto target = std::string(request.target());
        auto q = target.find('?');
        record.Path = target.substr(0, q);
        record.Query = q == std::string::npos ? std::string() : target.substr(q + 1);
        record.Id = std::move(id);
        for (const auto& field : request) {
            record.Headers.Add(std::string(field.name_string()), std::string(field.value()));
        }
        record.Body = request.body();
        record.At = std::chrono::system_clock::now();
        return record;
    }

    void Record(RestRequest record) {
        {
            std::lock_guard lock(Mutex);
            RestRecords.push_back(std::move(record));
        }
        Changed();
    }

    asio::awaitable<Response> AnswerScripted(const Request& request, RestAnswer answer) {
        bool running = co_await SleepAsync(answer.Delay);
        if (!running) {
            co_return MakeResponse(request, 503, R"({"error":"server stopping"})");
        }
        auto response = MakeResponse(request, answer.Status, std::move(answer.Body), answer.ContentType);
        for (const auto& [name, value] : answer.Headers.Fields()) {
            response.set(name, value);
        }
        co_return response;
    }

    asio::awaitable<Response> NegotiateAsync(const Request& request) {
        auto record = ToRecord(request, RestEndpoint::Negotiate, {});
        auto bearer = BearerOf(record.Headers);
        auto version = QueryValue(record.Query, "negotiateVersion");
        Record(record);
        if (request.method() != http::verb::post) {
            co_return MakeResponse(request, 405, R"({"error":"negotiate takes POST"})");
        }
        std::optional<RestAnswer> scripted;
        std::optional<std::string> required;
        {
            std::lock_guard lock(Mutex);
            if (!NegotiateQueue.empty()) {
                scripted = std::move(NegotiateQueue.front());
                NegotiateQueue.pop_front();
            }
            required = RequiredToken;
        }
        if (scripted) {
            auto answer = std::move(*scripted);
            co_return co_await AnswerScripted(request, std::move(answer));
        }
        if (required && bearer != required) {
            co_return MakeResponse(request, 401, "", "text/plain");
        }
        int negotiated = version ? std::min(std::atoi(version->c_str()), 1) : 0;
        Negotiation negotiation{Platform::Fs::NewRandomId(), bearer};
        json::object body{{"connectionId", negotiation.ConnectionId}, {"negotiateVersion", negotiated}};
        std::string id = negotiation.ConnectionId;
        if (negotiated >= 1) {
            id = Platform::Fs::NewRandomId();
            body["connectionToken"] = id;
        }
        body["availableTransports"] = json::array{json::object{{"transport", "WebSockets"}, {"transferFormats", json::array{"Text", "Binary"}}}};
        {
            std::lock_guard lock(Mutex);
            Negotiations.emplace(id, std::move(negotiation));
        }
        co_return MakeResponse(request, 200, json::serialize(body));
    }

    asio::awaitable<Response> RestAsync(const Request& request) {
        auto target = std::string(request.target());
        auto path = target.substr(0, target.find('?'));
        auto route = MatchRest(path);
        if (!route) {
            Record(ToRecord(request, RestEndpoint::Other, {}));
            co_return MakeResponse(request, 404, R"({"error":"not found"})");
        }
        auto record = ToRecord(request, route->Endpoint, route->Id);
        Record(record);
        if (record.Method != route->Method) {
            co_return MakeResponse(request, 405, R"({"error":"method not allowed"})");
        }
        std::optional<RestAnswer> answer;
        {
            std::lock_guard lock(Mutex);
            auto& queue = QueuedRestAnswers[route->Endpoint];
            if (!queue.empty()) {
                answer = std::move(queue.front());
                queue.pop_front();
            } else if (auto a = Attachments.find(route->Id); route->Endpoint == RestEndpoint::Attachment && a != Attachments.end()) {
                answer = MakeRest(200, a->second.first, a->second.second);
            } else if (auto s = RestAnswers.find(route->Endpoint); s != RestAnswers.end()) {
                answer = s->second;
            }
        }
        auto chosen = answer ? std::move(*answer) : DefaultRestAnswer(route->Endpoint);
        co_return co_await AnswerScripted(request, std::move(chosen));
    }

    asio::awaitable<Response> ControlAsync(const Request& request);

    asio::awaitable<Response> RouteAsync(const Request& request) {
        auto target = std::string(request.target());
        auto path = target.substr(0, target.find('?'));
        if (path == NegotiatePath) {
            co_return co_await NegotiateAsync(request);
        }
        if (path == HubPath) {
            co_return MakeResponse(request, 400, R"({"error":"this hub takes WebSockets only"})");
        }
        if (Options.ControlEndpoints && path.starts_with("/fake/")) {
            co_return co_await ControlAsync(request);
        }
        co_return co_await RestAsync(request);
    }

    template <class Stream> asio::awaitable<void> HubAsync(Stream stream, Request request);

    template <class Stream> asio::awaitable<void> ServeHttpAsync(Stream stream, std::uint64_t serial) {
        auto* lowest = &beast::get_lowest_layer(stream);
        HttpClosers[serial] = [lowest] { lowest->close(); };
        beast::flat_buffer buffer;
        bool upgraded = false;
        std::optional<Request> upgrade;
        while (!Stopping) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(MaxRequestBodyBytes);
            lowest->expires_after(HttpReadTimeout);
            auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, Tuple);
            if (readError) {
                break;
            }
            auto request = parser.release();
            if (websocket::is_upgrade(request)) {
                upgrade = std::move(request);
                upgraded = true;
                break;
            }
            auto response = co_await RouteAsync(request);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, response, Tuple);
            if (writeError || !response.keep_alive()) {
                break;
            }
        }
        HttpClosers.erase(serial);
        if (upgraded && !Stopping) {
            lowest->expires_never();
            if (!buffer.size()) {
                co_await HubAsync(std::move(stream), std::move(*upgrade));
            } else {
                RecordProtocolError("bytes after the upgrade request, before the upgrade answer");
            }
            co_return;
        }
        beast::error_code ignored;
        lowest->socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest->close();
    }

    asio::awaitable<void> ServeTcpAsync(tcp::socket socket) {
        auto serial = ++NextSerial;
        beast::tcp_stream stream(std::move(socket));
        if (!Tls) {
            co_await ServeHttpAsync(std::move(stream), serial);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), *Tls);
        auto* lowest = &beast::get_lowest_layer(tlsStream);
        HttpClosers[serial] = [lowest] { lowest->close(); };
        lowest->expires_after(HttpReadTimeout);
        auto [handshakeError] = co_await tlsStream.async_handshake(ssl::stream_base::server, Tuple);
        HttpClosers.erase(serial);
        if (handshakeError || Stopping) {
            lowest->close();
            co_return;
        }
        co_await ServeHttpAsync(std::move(tlsStream), serial);
    }

    asio::awaitable<void> AcceptLoopAsync() {
        while (!Stopping) {
            auto [error, socket] = co_await Acceptor.async_accept(asio::any_io_executor(Strand_), Tuple);
            if (error) {
                if (Stopping || error == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            bool reset = false;
            {
                std::lock_guard lock(Mutex);
                if (ResetCount > 0) {
                    --ResetCount;
                    reset = true;
                }
            }
            if (reset) {
                beast::error_code ignored;
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                continue;
            }
            Spawn(ServeTcpAsync(std::move(socket)));
        }
    }

    asio::awaitable<HubCompletion> InvokeOnStrandAsync(std::string method, std::vector<std::string> arguments,
                                                       std::chrono::milliseconds timeout) {
        auto session = NewestOpenSession();
        if (!session) {
            throw std::runtime_error("no open hub connection to call '" + method + "' on");
        }
        auto id = "server-" + std::to_string(++NextInvocationId);
        json::object message{{"type", 1}, {"invocationId", id}, {"target", method}, {"arguments", ToArray(arguments)}};
        auto pending = std::make_shared<PendingInvoke>(Strand_);
        pending->Serial = session->Serial;
        Pending[id] = pending;
        session->Enqueue(Frame(message));
        pending->Timer.expires_after(timeout);
        co_await pending->Timer.async_wait(Tuple);
        Pending.erase(id);
        if (pending->Completion) {
            co_return *pending->Completion;
        }
        if (pending->Lost) {
            throw std::runtime_error("the connection ended before the client answered '" + method + "'");
        }
        if (Stopping) {
            throw std::runtime_error("the fake server stopped before the client answered '" + method + "'");
        }
        throw std::runtime_error("no completion for '" + method + "' within the time limit");
    }

    std::size_t SendOnStrand(const std::string& method, const std::vector<std::string>& arguments) {
        json::object message{{"type", 1}, {"target", method}, {"arguments", ToArray(arguments)}};
        auto frame = Frame(message);
        std::size_t reached = 0;
        for (auto& [serial, session] : Sessions) {
            if (session->Open && session->HandshakeDone) {
                session->Enqueue(frame);
                ++reached;
            }
        }
        return reached;
    }

    std::size_t CloseOnStrand(const std::optional<std::string>& error, bool allowReconnect) {
        std::size_t reached = 0;
        for (auto& [serial, session] : Sessions) {
            if (session->Open) {
                session->Close(error, allowReconnect);
                ++reached;
            }
        }
        return reached;
    }

    std::size_t DropOnStrand() {
        std::size_t reached = 0;
        auto sessions = Sessions;
        for (auto& [serial, session] : sessions) {
            if (session->Open) {
                session->Drop();
                ++reached;
            }
        }
        return reached;
    }

    asio::awaitable<void> StopOnStrandAsync() {
        Stopping = true;
        beast::error_code ignored;
        Acceptor.close(ignored);
        for (auto& [serial, close] : HttpClosers) {
            close();
        }
        DropOnStrand();
        for (auto& [id, pending] : Pending) {
            pending->Timer.cancel();
        }
        for (auto* timer : Sleepers) {
            timer->cancel();
        }
        for (auto* timer : Waiters) {
            timer->cancel();
        }
        auto deadline = Clock::now() + StopTimeout;
        while (ActiveTasks > 0 && Clock::now() < deadline) {
            asio::steady_timer timer(Strand_, deadline);
            Waiters.insert(&timer);
            co_await timer.async_wait(Tuple);
            Waiters.erase(&timer);
        }
        Stopped = true;
    }
};

// One hub connection: the WebSocket, its ordered write queue, the keep-alive and time-outs.
template <class Stream>
class HubSession : public HubSessionBase, public std::enable_shared_from_this<HubSession<Stream>> {
public:
    HubSession(std::shared_ptr<FakeTessarineServer::Impl> server, Stream stream)
        : server_(std::move(server)), ws_(std::move(stream)), ticker_(server_->Strand_) {}

    asio::awaitable<void> RunAsync(FakeTessarineServer::Impl::Request request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(MaxHubMessageBytes);
        auto [acceptError] = co_await ws_.async_accept(request, Tuple);
        if (acceptError) {
            Open = false;
            co_return;
        }
        opened_ = lastReceived_ = lastPing_ = Clock::now();
        server_->Spawn(TickAsync(this->shared_from_this()));
        co_await ReadLoopAsync();
        Open = false;
        ticker_.cancel();
    }

    void Enqueue(std::string frame) override {
        if (!Open || closing_) {
            return;
        }
        outbox_.push_back(std::move(frame));
        if (!writing_) {
            writing_ = true;
            server_->Spawn(WriteLoopAsync(this->shared_from_this()));
        }
    }

    void Close(std::optional<std::string> error, bool allowReconnect) override {
        if (!Open || closing_) {
            return;
        }
        Enqueue(CloseMessage(error, allowReconnect));
        closing_ = true;
    }

    void Drop() override {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        beast::get_lowest_layer(ws_).close();
        Open = false;
        ticker_.cancel();
    }

private:
    static asio::awaitable<void> WriteLoopAsync(std::shared_ptr<HubSession> self) {
        while (!self->outbox_.empty() && self->Open) {
            auto frame = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            self->ws_.text(true);
            auto [error, written] = co_await self->ws_.async_write(asio::buffer(frame), Tuple);
            if (error) {
                self->outbox_.clear();
                break;
            }
        }
        self->writing_ = false;
        if (self->closing_ && self->Open) {
            auto [error] = co_await self->ws_.async_close(websocket::close_code::normal, Tuple);
            if (error) {
                self->Drop();
            }
        }
    }

    static asio::awaitable<void> TickAsync(std::shared_ptr<HubSession> self) {
        auto& options = self->server_->Options;
        auto tick = std::min({options.KeepAliveInterval, options.ClientTimeout / 4, options.HandshakeTimeout / 4});
        tick = std::max(tick, std::chrono::milliseconds(5));
        while (self->Open && !self->server_->Stopping) {
            self->ticker_.expires_after(tick);
            co_await self->ticker_.async_wait(Tuple);
            if (!self->Open || self->closing_) {
                break;
            }
            auto now = Clock::now();
            if (!self->HandshakeDone && now - self->opened_ >= options.HandshakeTimeout) {
                self->Drop();
                break;
            }
            if (self->HandshakeDone && now - self->lastReceived_ >= options.ClientTimeout) {
                self->server_->RecordProtocolError("the client sent nothing for the client time-out");
                self->Close("Server timeout elapsed without receiving a message from the client.", false);
                break;
            }
            if (self->HandshakeDone && now - self->lastPing_ >= options.KeepAliveInterval) {
                self->lastPing_ = now;
                self->Enqueue(std::string(R"({"type":6})") + RecordSeparator);
            }
        }
    }

    asio::awaitable<void> ReadLoopAsync() {
        beast::flat_buffer buffer;
        std::string pending;
        auto self = this->shared_from_this();
        while (Open) {
            auto [error, bytes] = co_await ws_.async_read(buffer, Tuple);
            if (error) {
                break;
            }
            lastReceived_ = Clock::now();
            pending += beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            std::size_t end;
            while (Open && (end = pending.find(RecordSeparator)) != std::string::npos) {
                auto text = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::optional<std::string> fault;
                try {
                    fault = HandleText(self, text);
                } catch (const std::exception& e) {
                    fault = std::string("the fake failed on a message: ") + e.what();
                }
                if (fault) {
                    server_->RecordProtocolError(*fault);
                    Close("Connection closed with an error.", false);
                }
            }
            if (pending.size() > MaxHubMessageBytes) {
                server_->RecordProtocolError("a message without a record separator");
                Close("Connection closed with an error.", false);
            }
        }
        server_->SessionEnded(self);
    }

    std::optional<std::string> HandleText(const std::shared_ptr<HubSession>& self, const std::string& text) {
        if (handshakeIgnored_ || closing_) {
            return std::nullopt;
        }
        boost::system::error_code parseError;
        auto value = json::parse(text, parseError);
        if (parseError || !value.is_object()) {
            return "a message that is not a JSON object: " + text.substr(0, 200);
        }
        if (!HandshakeDone) {
            return Handshake(value.as_object());
        }
        return server_->HandleHubMessage(self, value.as_object());
    }

    std::optional<std::string> Handshake(const json::object& request) {
        auto* protocol = request.if_contains("protocol");
        auto* version = request.if_contains("version");
        if (protocol == nullptr || !protocol->is_string() || version == nullptr || !version->is_int64()) {
            return "a handshake without protocol and version";
        }
        if (protocol->as_string() != "json" || version->as_int64() != 1) {
            Enqueue(Frame(json::object{{"error", "The protocol '" + std::string(protocol->as_string()) + "' version " +
                                                     std::to_string(version->as_int64()) + " is not supported."}}));
            closing_ = true;
            return std::nullopt;
        }
        std::optional<std::optional<std::string>> fault;
        {
            std::lock_guard lock(server_->Mutex);
            if (!server_->HandshakeFaults.empty()) {
                fault = std::move(server_->HandshakeFaults.front());
                server_->HandshakeFaults.pop_front();
            }
        }
        if (fault && !*fault) {
            handshakeIgnored_ = true;
            return std::nullopt;
        }
        if (fault) {
            Enqueue(Frame(json::object{{"error", **fault}}));
            closing_ = true;
            return std::nullopt;
        }
        // Recorded before the answer goes out: a client that has its answer finds the record.
        HandshakeDone = true;
        {
            std::lock_guard lock(server_->Mutex);
            ++server_->HandshakeCount;
        }
        server_->UpdateConnection(Serial, [](HubConnectionRecord& c) { c.HandshakeDone = true; });
        Enqueue(std::string("{}") + RecordSeparator);
        return std::nullopt;
    }

    std::shared_ptr<FakeTessarineServer::Impl> server_;
    websocket::stream<Stream> ws_;
    asio::steady_timer ticker_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool closing_ = false;
    bool handshakeIgnored_ = false;
    Clock::time_point opened_;
    Clock::time_point lastReceived_;
    Clock::time_point lastPing_;
};

template <class Stream> asio::awaitable<void> FakeTessarineServer::Impl::HubAsync(Stream stream, Request request) {
    auto target = std::string(request.target());
    auto q = target.find('?');
    auto path = target.substr(0, q);
    auto query = q == std::string::npos ? std::string() : target.substr(q + 1);
    std::optional<std::pair<int, std::string>> refusal;
    std::optional<Negotiation> negotiation;
    std::optional<std::string> bearer;
    bool inQuery = false;
    if (path != HubPath) {
        Record(ToRecord(request, RestEndpoint::Other, {}));
        refusal.emplace(404, R"({"error":"no hub here"})");
    } else {
        auto headers = ToRecord(request, RestEndpoint::Other, {}).Headers;
        bearer = BearerOf(headers);
        if (!bearer) {
            if (auto t = QueryValue(query, "access_token")) {
                bearer = *t;
                inQuery = true;
            }
        }
        auto id = QueryValue(query, "id");
        std::optional<std::string> required;
        {
            std::lock_guard lock(Mutex);
            required = RequiredToken;
            if (id) {
                if (auto n = Negotiations.find(*id); n != Negotiations.end()) {
                    negotiation = std::move(n->second);
                    Negotiations.erase(n);
                }
            }
        }
        if (!negotiation) {
            RecordProtocolError("a WebSocket upgrade without a negotiated id");
            refusal.emplace(404, R"({"error":"No Connection with that ID"})");
        } else if (required && bearer != required) {
            refusal.emplace(401, "");
        }
    }
    if (refusal) {
        auto response = MakeResponse(request, refusal->first, std::move(refusal->second));
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, Tuple);
        beast::get_lowest_layer(stream).close();
        co_return;
    }
    auto session = std::make_shared<HubSession<Stream>>(shared_from_this(), std::move(stream));
    session->Serial = ++NextSerial;
    session->ConnectionId = negotiation->ConnectionId;
    HubConnectionRecord record;
    record.Serial = session->Serial;
    record.ConnectionId = session->ConnectionId;
    record.BearerToken = bearer;
    record.TokenInQuery = inQuery;
    record.NegotiateBearerToken = negotiation->Bearer;
    record.OpenedAt = std::chrono::system_clock::now();
    {
        std::lock_guard lock(Mutex);
        ConnectionRecords.push_back(record);
    }
    Sessions[session->Serial] = session;
    Changed();
    co_await session->RunAsync(std::move(request));
    if (session->Open) {
        SessionEnded(session);
    }
}

asio::awaitable<FakeTessarineServer::Impl::Response> FakeTessarineServer::Impl::ControlAsync(const Request& request) {
    auto target = std::string(request.target());
    auto q = target.find('?');
    auto path = target.substr(0, q);
    auto query = q == std::string::npos ? std::string() : target.substr(q + 1);
    json::object body;
    if (!request.body().empty()) {
        boost::system::error_code ec;
        auto parsed = json::parse(request.body(), ec);
        if (ec || !parsed.is_object()) {
            co_return MakeResponse(request, 400, R"({"error":"the body must be a JSON object"})");
        }
        body = std::move(parsed.as_object());
    }
    auto ok = [&](json::value value) { return MakeResponse(request, 200, json::serialize(value)); };
    try {
        if (path == "/fake/send") {
            auto reached = SendOnStrand(Text(body, "method"), RawArguments(body));
            co_return ok(json::object{{"reached", reached}});
        }
        if (path == "/fake/invoke") {
            auto method = Text(body, "method");
            auto arguments = RawArguments(body);
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto completion = co_await InvokeOnStrandAsync(std::move(method), std::move(arguments), timeout);
            json::object out;
            if (completion.ResultJson) {
                out["result"] = ParseRaw(*completion.ResultJson);
            }
            if (completion.Error) {
                out["error"] = *completion.Error;
            }
            co_return ok(out);
        }
        if (path == "/fake/close") {
            std::optional<std::string> error;
            if (auto* e = body.if_contains("error"); e && e->is_string()) {
                error = std::string(e->as_string());
            }
            auto* allow = body.if_contains("allow_reconnect");
            co_return ok(json::object{{"closed", CloseOnStrand(error, allow && allow->is_bool() && allow->as_bool())}});
        }
        if (path == "/fake/drop") {
            co_return ok(json::object{{"dropped", DropOnStrand()}});
        }
        if (path == "/fake/answer") {
            HubAnswer answer = body.contains("error") ? HubAnswer::Error(Text(body, "error"))
                               : body.contains("no_answer") ? HubAnswer::None()
                               : HubAnswer::Result(body.contains("result") ? json::serialize(body.at("result")) : "null");
            answer.Delay = Millis(body, "delay_ms", 0ms);
            auto* once = body.if_contains("once");
            std::lock_guard lock(Mutex);
            if (once && once->is_bool() && once->as_bool()) {
                QueuedAnswers[Text(body, "method")].push_back(answer);
            } else {
                Answers[Text(body, "method")] = answer;
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/refuse") {
            std::lock_guard lock(Mutex);
            auto count = Int(body, "count", 1);
            for (std::int64_t i = 0; i < count; ++i) {
                NegotiateQueue.push_back(MakeRest(static_cast<int>(Int(body, "status", 503)), "", "text/plain"));
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/negotiate-answer") {
            auto* given = body.if_contains("body");
            auto text = given == nullptr ? std::string() : given->is_string() ? std::string(given->as_string()) : json::serialize(*given);
            std::lock_guard lock(Mutex);
            NegotiateQueue.push_back(MakeRest(static_cast<int>(Int(body, "status", 200)), text));
            co_return ok(json::object{});
        }
        if (path == "/fake/fail-handshake") {
            std::lock_guard lock(Mutex);
            auto count = Int(body, "count", 1);
            for (std::int64_t i = 0; i < count; ++i) {
                HandshakeFaults.push_back(body.contains("error") ? std::optional<std::string>(Text(body, "error")) : std::nullopt);
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/rest-answer") {
            auto endpoint = RestEndpointFromName(Text(body, "endpoint"));
            if (!endpoint) {
                co_return MakeResponse(request, 400, R"({"error":"unknown endpoint"})");
            }
            auto answer = MakeRest(static_cast<int>(Int(body, "status", 200)), Text(body, "body"),
                                   body.contains("content_type") ? Text(body, "content_type") : "application/json",
                                   Millis(body, "delay_ms", 0ms));
            std::lock_guard lock(Mutex);
            RestAnswers[*endpoint] = answer;
            co_return ok(json::object{});
        }
        if (path == "/fake/calls") {
            auto method = QueryValue(query, "method");
            json::array out;
            std::lock_guard lock(Mutex);
            for (const auto& call : CallRecords) {
                if (!method || call.Method == *method) {
                    out.push_back(CallToJson(call));
                }
            }
            co_return ok(out);
        }
        if (path == "/fake/wait-call") {
            auto method = Text(body, "method");
            auto count = static_cast<std::size_t>(Int(body, "count", 1));
            std::function<bool()> done = [&] { return NthCall(method, count).has_value(); };
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto found = co_await WaitUntilAsync(std::move(done), timeout);
            if (!found) {
                co_return MakeResponse(request, 504, R"({"error":"no such call in time"})");
            }
            std::lock_guard lock(Mutex);
            co_return ok(CallToJson(*NthCall(method, count)));
        }
        if (path == "/fake/wait-handshakes") {
            auto count = static_cast<std::size_t>(Int(body, "count", 1));
            std::function<bool()> enough = [&] { return HandshakeCount >= count; };
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto done = co_await WaitUntilAsync(std::move(enough), timeout);
            co_return done ? ok(json::object{}) : MakeResponse(request, 504, R"({"error":"too few handshakes in time"})");
        }
        if (path == "/fake/connections") {
            json::array out;
            std::lock_guard lock(Mutex);
            for (const auto& c : ConnectionRecords) {
                json::object o{{"serial", c.Serial}, {"connection_id", c.ConnectionId}, {"open", c.Open},
                               {"handshake_done", c.HandshakeDone}, {"pings_received", c.PingsReceived},
                               {"token_in_query", c.TokenInQuery}, {"client_sent_close", c.ClientSentClose}};
                o["bearer_token"] = c.BearerToken ? json::value(*c.BearerToken) : json::value(nullptr);
                o["negotiate_bearer_token"] = c.NegotiateBearerToken ? json::value(*c.NegotiateBearerToken) : json::value(nullptr);
                o["client_close_error"] = c.ClientCloseError ? json::value(*c.ClientCloseError) : json::value(nullptr);
                out.push_back(std::move(o));
            }
            co_return ok(out);
        }
        if (path == "/fake/protocol-errors") {
            json::array out;
            std::lock_guard lock(Mutex);
            for (const auto& e : ProtocolErrorRecords) {
                out.push_back(json::string(e));
            }
            co_return ok(out);
        }
        if (path == "/fake/clear") {
            std::lock_guard lock(Mutex);
            CallRecords.clear();
            RestRecords.clear();
            ProtocolErrorRecords.clear();
            HandshakeCount = 0;
            std::erase_if(ConnectionRecords, [](const HubConnectionRecord& c) { return !c.Open; });
            co_return ok(json::object{});
        }
    } catch (const std::exception& e) {
        co_return MakeResponse(request, 500, json::serialize(json::object{{"error", e.what()}}));
    }
    co_return MakeResponse(request, 404, R"({"error":"no such control endpoint"})");
}

// --- Public members.

FakeTessarineServer::FakeTessarineServer(asio::any_io_executor executor, FakeTessarineServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

FakeTessarineServer::~FakeTessarineServer() {
    if (impl_->Started && !impl_->Stopped) {
        auto work = impl_->StopOnStrandAsync();
        asio::co_spawn(impl_->Strand_, std::move(work), asio::use_future).get();
    }
}

void FakeTessarineServer::Start(std::uint16_t port) {
    impl_->OnStrand([&] {
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        impl_->Acceptor.open(endpoint.protocol());
        impl_->Acceptor.set_option(asio::socket_base::reuse_address(true));
        impl_->Acceptor.bind(endpoint);
        impl_->Acceptor.listen();
        impl_->BoundPort = impl_->Acceptor.local_endpoint().port();
        impl_->Started = true;
        impl_->Spawn(impl_->AcceptLoopAsync());
        return 0;
    });
}

std::uint16_t FakeTessarineServer::Port() const { return impl_->BoundPort; }

std::string FakeTessarineServer::BaseUrl() const {
    return std::string(impl_->Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::string FakeTessarineServer::HubUrl() const { return BaseUrl() + HubPath; }

asio::awaitable<void> FakeTessarineServer::StopAsync() {
    auto work = impl_->StopOnStrandAsync();
    co_await asio::co_spawn(impl_->Strand_, std::move(work), asio::use_awaitable);
}

namespace {
// A malformed result would only fail later, on the strand, far from the test that wrote it.
void CheckAnswer(const HubAnswer& answer) {
    if (answer.Type == HubAnswer::Kind::Result && !answer.ResultJson.empty()) {
        ParseRaw(answer.ResultJson);
    }
}
} // namespace

void FakeTessarineServer::SetAnswer(const std::string& method, HubAnswer answer) {
    CheckAnswer(answer);
    std::lock_guard lock(impl_->Mutex);
    impl_->Answers[method] = std::move(answer);
}

void FakeTessarineServer::QueueAnswer(const std::string& method, HubAnswer answer) {
    CheckAnswer(answer);
    std::lock_guard lock(impl_->Mutex);
    impl_->QueuedAnswers[method].push_back(std::move(answer));
}

void FakeTessarineServer::QueueNegotiateAnswer(RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->NegotiateQueue.push_back(std::move(answer));
}

void FakeTessarineServer::RefuseConnections(std::size_t count, int status) {
    std::lock_guard lock(impl_->Mutex);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->NegotiateQueue.push_back(MakeRest(status, "", "text/plain"));
    }
}

void FakeTessarineServer::ResetConnections(std::size_t count) {
    std::lock_guard lock(impl_->Mutex);
    impl_->ResetCount += count;
}

void FakeTessarineServer::FailHandshakes(std::size_t count, std::string error) {
    std::lock_guard lock(impl_->Mutex);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->HandshakeFaults.emplace_back(error);
    }
}

void FakeTessarineServer::IgnoreHandshakes(std::size_t count) {
    std::lock_guard lock(impl_->Mutex);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->HandshakeFaults.emplace_back(std::nullopt);
    }
}

void FakeTessarineServer::RequireToken(std::optional<std::string> token) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RequiredToken = std::move(token);
}

std::size_t FakeTessarineServer::CloseConnections(std::optional<std::string> error, bool allowReconnect) {
    return impl_->OnStrand([&] { return impl_->CloseOnStrand(error, allowReconnect); });
}

std::size_t FakeTessarineServer::DropConnections() {
    return impl_->OnStrand([&] { return impl_->DropOnStrand(); });
}

asio::awaitable<std::size_t> FakeTessarineServer::SendAsync(std::string method, std::vector<std::string> argumentsJson) {
    auto impl = impl_;
    auto work = [](std::shared_ptr<Impl> self, std::string m, std::vector<std::string> a) -> asio::awaitable<std::size_t> {
        co_return self->SendOnStrand(m, a);
    }(impl, std::move(method), std::move(argumentsJson));
    co_return co_await asio::co_spawn(impl->Strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<HubCompletion> FakeTessarineServer::InvokeAsync(std::string method, std::vector<std::string> argumentsJson,
                                                                std::chrono::milliseconds timeout) {
    auto impl = impl_;
    auto work = [](std::shared_ptr<Impl> self, std::string m, std::vector<std::string> a,
                   std::chrono::milliseconds t) -> asio::awaitable<HubCompletion> {
        co_return co_await self->InvokeOnStrandAsync(std::move(m), std::move(a), t);
    }(impl, std::move(method), std::move(argumentsJson), timeout);
    co_return co_await asio::co_spawn(impl->Strand_, std::move(work), asio::use_awaitable);
}

std::size_t FakeTessarineServer::Send(std::string method, std::vector<std::string> argumentsJson) {
    return impl_->OnStrand([&] { return impl_->SendOnStrand(method, argumentsJson); });
}

HubCompletion FakeTessarineServer::Invoke(std::string method, std::vector<std::string> argumentsJson,
                                          std::chrono::milliseconds timeout) {
    auto work = InvokeAsync(std::move(method), std::move(argumentsJson), timeout);
    return asio::co_spawn(impl_->Strand_, std::move(work), asio::use_future).get();
}

std::vector<HubCall> FakeTessarineServer::Calls() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->CallRecords;
}

std::vector<HubCall> FakeTessarineServer::CallsNamed(const std::string& method) const {
    std::lock_guard lock(impl_->Mutex);
    std::vector<HubCall> out;
    std::copy_if(impl_->CallRecords.begin(), impl_->CallRecords.end(), std::back_inserter(out),
                 [&](const HubCall& c) { return c.Method == method; });
    return out;
}

std::vector<HubConnectionRecord> FakeTessarineServer::Connections() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->ConnectionRecords;
}

std::size_t FakeTessarineServer::OpenConnectionCount() const {
    std::lock_guard lock(impl_->Mutex);
    return static_cast<std::size_t>(std::count_if(impl_->ConnectionRecords.begin(), impl_->ConnectionRecords.end(),
                                                  [](const HubConnectionRecord& c) { return c.Open; }));
}

std::vector<RestRequest> FakeTessarineServer::RestRequests() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->RestRecords;
}

std::vector<RestRequest> FakeTessarineServer::RestRequestsTo(RestEndpoint endpoint) const {
    std::lock_guard lock(impl_->Mutex);
    std::vector<RestRequest> out;
    std::copy_if(impl_->RestRecords.begin(), impl_->RestRecords.end(), std::back_inserter(out),
                 [&](const RestRequest& r) { return r.Endpoint == endpoint; });
    return out;
}

std::vector<std::string> FakeTessarineServer::ProtocolErrors() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->ProtocolErrorRecords;
}

void FakeTessarineServer::ClearRecords() {
    std::lock_guard lock(impl_->Mutex);
    impl_->CallRecords.clear();
    impl_->RestRecords.clear();
    impl_->ProtocolErrorRecords.clear();
    impl_->HandshakeCount = 0;
    std::erase_if(impl_->ConnectionRecords, [](const HubConnectionRecord& c) { return !c.Open; });
}

std::optional<HubCall> FakeTessarineServer::WaitForCall(const std::string& method, std::size_t count,
                                                        std::chrono::milliseconds timeout) const {
    std::optional<HubCall> found;
    impl_->WaitUntil([&] { return (found = impl_->NthCall(method, count)).has_value(); }, timeout);
    return found;
}

asio::awaitable<std::optional<HubCall>> FakeTessarineServer::WaitForCallAsync(std::string method, std::size_t count,
                                                                              std::chrono::milliseconds timeout) const {
    auto impl = impl_;
    auto work = [](std::shared_ptr<Impl> self, std::string m, std::size_t n,
                   std::chrono::milliseconds t) -> asio::awaitable<std::optional<HubCall>> {
        std::optional<HubCall> found;
        co_await self->WaitUntilAsync([&] { return (found = self->NthCall(m, n)).has_value(); }, t);
        co_return found;
    }(impl, std::move(method), count, timeout);
    co_return co_await asio::co_spawn(impl->Strand_, std::move(work), asio::use_awaitable);
}

bool FakeTessarineServer::WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->WaitUntil([&] { return impl_->HandshakeCount >= count; }, timeout);
}

asio::awaitable<bool> FakeTessarineServer::WaitForHandshakesAsync(std::size_t count, std::chrono::milliseconds timeout) const {
    auto impl = impl_;
    auto work = [](std::shared_ptr<Impl> self, std::size_t n, std::chrono::milliseconds t) -> asio::awaitable<bool> {
        co_return co_await self->WaitUntilAsync([&] { return self->HandshakeCount >= n; }, t);
    }(impl, count, timeout);
    co_return co_await asio::co_spawn(impl->Strand_, std::move(work), asio::use_awaitable);
}

bool FakeTessarineServer::WaitForNoOpenConnection(std::chrono::milliseconds timeout) const {
    return impl_->WaitUntil(
        [&] {
            return std::none_of(impl_->ConnectionRecords.begin(), impl_->ConnectionRecords.end(),
                                [](const HubConnectionRecord& c) { return c.Open; });
        },
        timeout);
}

bool FakeTessarineServer::WaitForRestRequest(RestEndpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->WaitUntil(
        [&] {
            return static_cast<std::size_t>(std::count_if(impl_->RestRecords.begin(), impl_->RestRecords.end(),
                                                          [&](const RestRequest& r) { return r.Endpoint == endpoint; })) >= count;
        },
        timeout);
}

void FakeTessarineServer::SetRestAnswer(RestEndpoint endpoint, RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RestAnswers[endpoint] = std::move(answer);
}

void FakeTessarineServer::QueueRestAnswer(RestEndpoint endpoint, RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->QueuedRestAnswers[endpoint].push_back(std::move(answer));
}

void FakeTessarineServer::SetAttachment(const std::string& id, std::string bytes, std::string contentType) {
    std::lock_guard lock(impl_->Mutex);
    impl_->Attachments[id] = {std::move(bytes), std::move(contentType)};
}

} // namespace Velmorant::Tests::FakeServer
