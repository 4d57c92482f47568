// The fake server's hub "/hubs/sessions", whatever the transport: negotiate and the start of a
// transport with its id, the JSON hub protocol of one connection (handshake, invocations,
// completions, pings, close, keep-alive and time-outs), the scripted answers to the client's
// invocations and the server's own calls. Thread-safety: see FakeTessarineServer.hpp;
// everything here runs on the strand except the public members.
#include "fake-server/FakeServerImpl.hpp"

#include "platform/fs/RandomId.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <stdexcept>

namespace Velmorant::Tests::FakeServer {

namespace {

constexpr std::size_t MaxHubMessageBytes = std::size_t{16} << 20;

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

// The daemon-to-server hub methods and the number of arguments each takes; other names are
// left to the tests' scripts.
std::optional<std::size_t> KnownArgumentCount(std::string_view method) {
    static const std::map<std::string_view, std::size_t> counts = {
        {"DaemonConnect", 1},
        {"DaemonUpdateRepoPaths", 1},
        {"DaemonPing", 0},
        {"AgentRegistered", 1},
        {"AgentStatusChanged", 1},
        {"AgentUnregistered", 1},
        {"LaunchFailed", 1},
        {"RequestPermission", 4},
        {"EndAgentSession", 2},
        {"SendTerminalOutput", 1},
        {"EvalStarted", 1},
        {"EvalQuestionStarted", 1},
        {"EvalQuestionCompleted", 1},
        {"EvalQuestionFailed", 1},
        {"EvalFinished", 1},
        {"EvalFailed", 1},
        {"EvalRetrospectiveStarted", 1},
        {"EvalRetrospectiveCompleted", 1},
        {"EvalRetrospectiveFailed", 1},
    };
    auto found = counts.find(method);
    return found == counts.end() ? std::nullopt : std::optional<std::size_t>(found->second);
}

}  // namespace

HubAnswer DefaultHubAnswer(const std::string& method) {
    if (method == "DaemonPing") {
        return HubAnswer::Result("true");
    }
    if (method == "RequestPermission") {
        return HubAnswer::Result(R"({"behavior":"allow"})");
    }
    return HubAnswer::Result("null");
}

std::string_view HubTransportName(HubTransport transport) {
    switch (transport) {
        case HubTransport::WebSockets:
            return "WebSockets";
        case HubTransport::ServerSentEvents:
            return "ServerSentEvents";
        case HubTransport::LongPolling:
            return "LongPolling";
    }
    return "WebSockets";
}

std::optional<HubTransport> HubTransportNamed(std::string_view name) {
    for (auto t : {HubTransport::WebSockets, HubTransport::ServerSentEvents, HubTransport::LongPolling}) {
        if (HubTransportName(t) == name) {
            return t;
        }
    }
    return std::nullopt;
}

HubRequestFacts FactsOf(const Request& request) {
    auto target = std::string_view(request.target());
    auto q = target.find('?');
    auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    HubRequestFacts facts;
    facts.Id = QueryValue(query, "id");
    if (auto header = request.find(http::field::authorization); header != request.end()) {
        Platform::Http::HttpHeaders headers;
        headers.Add("Authorization", std::string(header->value()));
        facts.Bearer = BearerOf(headers);
    }
    if (!facts.Bearer) {
        // Browsers cannot set headers on an event stream or a WebSocket, so clients may put it here.
        if (auto t = QueryValue(query, "access_token")) {
            facts.Bearer = *t;
            facts.TokenInQuery = true;
        }
    }
    return facts;
}

bool IsEventStreamRequest(const Request& request) {
    auto target = std::string_view(request.target());
    if (request.method() != http::verb::get || target.substr(0, target.find('?')) != HubPath) {
        return false;
    }
    auto accept = request.find(http::field::accept);
    return accept != request.end() && accept->value().find("text/event-stream") != std::string_view::npos;
}

// --- Negotiate and the start of a transport (strand).

asio::awaitable<Response> FakeTessarineServer::Impl::NegotiateAsync(const Request& request) {
    auto record = ToRecord(request, RestEndpoint::Negotiate, {});
    auto bearer = BearerOf(record.Headers);
    auto version = QueryValue(record.Query, "negotiateVersion");
    Record(record);
    if (request.method() != http::verb::post) {
        co_return MakeResponse(request, 405, R"({"error":"negotiate takes POST"})");
    }
    std::optional<RestAnswer> scripted;
    std::vector<HubTransport> offered;
    {
        std::lock_guard lock(Mutex);
        if (!NegotiateQueue.empty()) {
            scripted = std::move(NegotiateQueue.front());
            NegotiateQueue.pop_front();
        }
        offered = OfferedTransports;
    }
    if (scripted) {
        auto answer = std::move(*scripted);
        co_return co_await AnswerScripted(request, std::move(answer));
    }
    if (!TokenAccepted(bearer)) {
        co_return MakeResponse(request, 401, "", "text/plain");
    }
    int negotiated = version ? std::min(std::atoi(version->c_str()), 1) : 0;
    Negotiation negotiation{Platform::Fs::NewRandomId(), bearer, offered};
    json::object body{{"connectionId", negotiation.ConnectionId}, {"negotiateVersion", negotiated}};
    std::string id = negotiation.ConnectionId;
    if (negotiated >= 1) {
        id = Platform::Fs::NewRandomId();
        body["connectionToken"] = id;
    }
    json::array transports;
    for (auto t : offered) {
        // As a real server offers them: an event stream carries text only.
        auto formats = t == HubTransport::ServerSentEvents ? json::array{"Text"} : json::array{"Text", "Binary"};
        transports.push_back(json::object{{"transport", HubTransportName(t)}, {"transferFormats", std::move(formats)}});
    }
    body["availableTransports"] = std::move(transports);
    {
        std::lock_guard lock(Mutex);
        Negotiations.emplace(id, std::move(negotiation));
    }
    co_return MakeResponse(request, 200, json::serialize(body));
}

bool FakeTessarineServer::Impl::TokenAccepted(const std::optional<std::string>& bearer) const {
    std::lock_guard lock(Mutex);
    return !RequiredToken || bearer == RequiredToken;
}

std::optional<int> FakeTessarineServer::Impl::TakeRefusal(std::deque<int>& refusals, const HubRequestFacts& facts) {
    std::lock_guard lock(Mutex);
    if (refusals.empty()) {
        return std::nullopt;
    }
    const int status = refusals.front();
    refusals.pop_front();
    // As a proxy that refuses it: the token is spent all the same.
    if (facts.Id) {
        Negotiations.erase(*facts.Id);
    }
    return status;
}

std::variant<Negotiation, std::pair<int, std::string>> FakeTessarineServer::Impl::TakeNegotiation(
    const HubRequestFacts& facts, HubTransport transport) {
    std::optional<Negotiation> negotiation;
    std::optional<std::string> required;
    {
        std::lock_guard lock(Mutex);
        required = RequiredToken;
        if (facts.Id) {
            if (auto n = Negotiations.find(*facts.Id); n != Negotiations.end()) {
                negotiation = std::move(n->second);
                Negotiations.erase(n);
            }
        }
    }
    auto name = std::string(HubTransportName(transport));
    if (!negotiation) {
        RecordProtocolError("a " + name + " start without a negotiated id");
        return std::pair{404, std::string(R"({"error":"No Connection with that ID"})")};
    }
    if (std::find(negotiation->Offered.begin(), negotiation->Offered.end(), transport) == negotiation->Offered.end()) {
        RecordProtocolError("a " + name + " start that negotiate did not offer");
        return std::pair{404, R"({"error":")" + name + R"( is not offered"})"};
    }
    if (required && facts.Bearer != required) {
        return std::pair{401, std::string()};
    }
    return std::move(*negotiation);
}

void FakeTessarineServer::Impl::AddSession(const std::shared_ptr<HubSession>& session, const Negotiation& negotiation,
                                           const HubRequestFacts& facts) {
    session->Serial = ++NextSerial;
    session->ConnectionId = negotiation.ConnectionId;
    session->Token = facts.Id.value_or(std::string());
    HubConnectionRecord record;
    record.Serial = session->Serial;
    record.ConnectionId = session->ConnectionId;
    record.Transport = session->Transport;
    record.BearerToken = facts.Bearer;
    record.TokenInQuery = facts.TokenInQuery;
    record.NegotiateBearerToken = negotiation.Bearer;
    record.OpenedAt = std::chrono::system_clock::now();
    {
        std::lock_guard lock(Mutex);
        ConnectionRecords.push_back(record);
    }
    Sessions[session->Serial] = session;
    if (session->Transport != HubTransport::WebSockets) {
        HttpSessions[session->Token] = session;
    }
    Changed();
}

// --- One connection's hub protocol (strand).

HubSession::HubSession(std::shared_ptr<FakeTessarineServer::Impl> server, HubTransport transport)
    : Transport(transport), server_(std::move(server)), ticker_(server_->Strand_) {}

void HubSession::Enqueue(std::string frame) {
    if (!Open || closing_) {
        return;
    }
    outbox_.push_back(std::move(frame));
    Flush();
}

void HubSession::Close(std::optional<std::string> error, bool allowReconnect) {
    if (!Open || closing_) {
        return;
    }
    Enqueue(CloseMessage(error, allowReconnect));
    closing_ = true;
    Flush();
}

void HubSession::Begin() {
    opened_ = lastReceived_ = lastPing_ = Now();
    server_->Spawn(TickAsync(shared_from_this()));
}

void HubSession::Ended() {
    if (ended_) {
        return;
    }
    ended_ = true;
    Open = false;
    ticker_.cancel();
    server_->SessionEnded(shared_from_this());
}

void HubSession::Received(std::string_view bytes) {
    lastReceived_ = Now();
    pending_ += bytes;
    std::size_t end;
    while (Open && (end = pending_.find(RecordSeparator)) != std::string::npos) {
        auto text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        std::optional<std::string> fault;
        try {
            fault = HandleText(text);
        } catch (const std::exception& e) {
            fault = std::string("the fake failed on a message: ") + e.what();
        }
        if (fault) {
            server_->RecordProtocolError(*fault);
            Close("Connection closed with an error.", false);
        }
    }
    if (pending_.size() > MaxHubMessageBytes) {
        server_->RecordProtocolError("a message without a record separator");
        pending_.clear();
        Close("Connection closed with an error.", false);
    }
}

asio::awaitable<void> HubSession::TickAsync(std::shared_ptr<HubSession> self) {
    auto& options = self->server_->Options;
    auto tick = std::min({options.KeepAliveInterval, options.ClientTimeout / 4, options.HandshakeTimeout / 4});
    tick = std::max(tick, std::chrono::milliseconds(5));
    while (self->Open && !self->server_->Stopping) {
        self->ticker_.expires_after(tick);
        co_await self->ticker_.async_wait(Tuple);
        if (!self->Open || self->closing_) {
            break;
        }
        auto now = Now();
        if (self->KeptAlive()) {
            self->lastReceived_ = now;
        }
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

std::optional<std::string> HubSession::HandleText(const std::string& text) {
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
    return server_->HandleHubMessage(shared_from_this(), value.as_object());
}

std::optional<std::string> HubSession::Handshake(const json::object& request) {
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

// --- Messages of the client and calls of the server (strand).

std::shared_ptr<HubSession> FakeTessarineServer::Impl::NewestOpenSession() const {
    for (auto it = Sessions.rbegin(); it != Sessions.rend(); ++it) {
        if (it->second->Open && it->second->HandshakeDone) {
            return it->second;
        }
    }
    return nullptr;
}

// --- Hub messages (strand).

// Mutex held.
HubAnswer FakeTessarineServer::Impl::TakeAnswerLocked(const std::string& method) {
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

asio::awaitable<void> FakeTessarineServer::Impl::AnswerLaterAsync(std::shared_ptr<HubSession> session,
                                                                  std::string frame, std::chrono::milliseconds delay) {
    // Awaited outside the condition: g++ 12 miscompiles co_await inside "&&".
    bool running = co_await SleepAsync(delay);
    if (running && session->Open) {
        session->Enqueue(std::move(frame));
    }
}

// Returns an error text when the message breaks the protocol (the connection is then closed).
std::optional<std::string> FakeTessarineServer::Impl::HandleHubMessage(const std::shared_ptr<HubSession>& session,
                                                                       const json::object& message) {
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
            HubCall call{session->Serial,
                         session->ConnectionId,
                         std::string(target->as_string()),
                         invocationId,
                         {},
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
                RecordCallLocked(call);
                if (countMatches && invocationId) {
                    scripted = TakeAnswerLocked(call.Method);
                }
            }
            Changed();
            if (!countMatches) {
                // A real server fails the call this way and keeps the connection.
                auto text = "Failed to invoke '" + call.Method +
                            "' due to an error on the server. InvalidDataException: "
                            "Invocation provides " +
                            std::to_string(call.Arguments.size()) + " argument(s) but target expects " +
                            std::to_string(*expected) + ".";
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
            return std::nullopt;  // cancelling a stream that never started: nothing to do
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

void FakeTessarineServer::Impl::SessionEnded(const std::shared_ptr<HubSession>& session) {
    session->Open = false;
    Sessions.erase(session->Serial);
    // A long-polling id outlives its session: its next poll is told the server ended it.
    if (session->Transport == HubTransport::ServerSentEvents) {
        HttpSessions.erase(session->Token);
    }
    for (auto& [id, pending] : Pending) {
        if (pending->Serial == session->Serial) {
            pending->Lost = true;
            pending->Timer.cancel();
        }
    }
    UpdateConnection(session->Serial, [](HubConnectionRecord& c) { c.Open = false; });
}

asio::awaitable<HubCompletion> FakeTessarineServer::Impl::InvokeOnStrandAsync(std::string method,
                                                                              std::vector<std::string> arguments,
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

std::size_t FakeTessarineServer::Impl::SendOnStrand(const std::string& method,
                                                    const std::vector<std::string>& arguments) {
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

std::size_t FakeTessarineServer::Impl::CloseOnStrand(const std::optional<std::string>& error, bool allowReconnect) {
    std::size_t reached = 0;
    for (auto& [serial, session] : Sessions) {
        if (session->Open) {
            session->Close(error, allowReconnect);
            ++reached;
        }
    }
    return reached;
}

std::size_t FakeTessarineServer::Impl::DropOnStrand() {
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

// --- The plain HTTP requests of the transports without a socket of their own (strand).

asio::awaitable<std::optional<Response>> FakeTessarineServer::Impl::HubRequestAsync(const Request& request,
                                                                                    std::function<void()> reset) {
    auto facts = FactsOf(request);
    switch (request.method()) {
        case http::verb::post:
            co_return co_await SendPostAsync(request, facts);
        case http::verb::get:
            co_return co_await PollAsync(request, facts, std::move(reset));
        case http::verb::delete_:
            co_return DeleteLongPoll(request, facts);
        default:
            co_return MakeResponse(request, 405, R"({"error":"the hub takes GET, POST and DELETE"})");
    }
}

asio::awaitable<Response> FakeTessarineServer::Impl::SendPostAsync(const Request& request,
                                                                   const HubRequestFacts& facts) {
    if (!TokenAccepted(facts.Bearer)) {
        co_return MakeResponse(request, 401, "", "text/plain");
    }
    auto found = facts.Id ? HttpSessions.find(*facts.Id) : HttpSessions.end();
    if (found == HttpSessions.end() || !found->second->Open) {
        co_return MakeResponse(request, 404, R"({"error":"No Connection with that ID"})");
    }
    auto session = found->second;
    if (session->SendInFlight) {
        RecordProtocolError("a send POST while another one was in flight");
        co_return MakeResponse(request, 409, R"({"error":"Another send request is in progress"})");
    }
    // A paused server answers the send only once resumed: the client's next one waits behind it.
    session->SendInFlight = true;
    asio::steady_timer paused(Strand_);
    while (ReadingPaused.load() && session->Open && !Stopping) {
        paused.expires_after(std::chrono::milliseconds(5));
        co_await paused.async_wait(Tuple);
    }
    session->SendInFlight = false;
    if (!session->Open) {
        co_return MakeResponse(request, 404, R"({"error":"No Connection with that ID"})");
    }
    // As a real server does, the send is answered once its bytes are taken and the hub reads them
    // after, so that answer leaves before anything the message causes (the handshake's answer on
    // the stream or in a poll).
    asio::post(Strand_, [session, bytes = request.body()] {
        if (session->Open) {
            session->Received(bytes);
        }
    });
    co_return MakeResponse(request, 200, "", "text/plain");
}

// --- Public members: the hub's scripts, faults, calls and records.

namespace {
// A malformed result would only fail later, on the strand, far from the test that wrote it.
void CheckAnswer(const HubAnswer& answer) {
    if (answer.Type == HubAnswer::Kind::Result && !answer.ResultJson.empty()) {
        ParseRaw(answer.ResultJson);
    }
}
}  // namespace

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
        impl_->NegotiateQueue.push_back(RestAnswer::Of(status, "", "text/plain"));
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

void FakeTessarineServer::IgnoreUpgrades(std::size_t count) {
    std::lock_guard lock(impl_->Mutex);
    impl_->IgnoredUpgrades += count;
}

void FakeTessarineServer::RequireToken(std::optional<std::string> token) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RequiredToken = std::move(token);
}

void FakeTessarineServer::SetTransports(std::vector<HubTransport> offered) {
    std::lock_guard lock(impl_->Mutex);
    impl_->OfferedTransports = std::move(offered);
}

void FakeTessarineServer::RefuseUpgrades(std::size_t count, int status) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RefusedUpgrades.insert(impl_->RefusedUpgrades.end(), count, status);
}

void FakeTessarineServer::RefuseEventStreams(std::size_t count, int status) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RefusedEventStreams.insert(impl_->RefusedEventStreams.end(), count, status);
}

std::size_t FakeTessarineServer::EndLongPolls() {
    return impl_->OnStrand([&] { return impl_->EndLongPollsOnStrand(); });
}

std::size_t FakeTessarineServer::CloseConnections(std::optional<std::string> error, bool allowReconnect) {
    return impl_->OnStrand([&] { return impl_->CloseOnStrand(error, allowReconnect); });
}

void FakeTessarineServer::PauseReading(bool paused) { impl_->ReadingPaused.store(paused); }

std::size_t FakeTessarineServer::DropConnections() {
    return impl_->OnStrand([&] { return impl_->DropOnStrand(); });
}

asio::awaitable<std::size_t> FakeTessarineServer::SendAsync(std::string method,
                                                            std::vector<std::string> argumentsJson) {
    auto impl = impl_;
    auto work = [](std::shared_ptr<Impl> self, std::string m,
                   std::vector<std::string> a) -> asio::awaitable<std::size_t> {
        co_return self->SendOnStrand(m, a);
    }(impl, std::move(method), std::move(argumentsJson));
    co_return co_await asio::co_spawn(impl->Strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<HubCompletion> FakeTessarineServer::InvokeAsync(std::string method,
                                                                std::vector<std::string> argumentsJson,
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

std::vector<HubCall> FakeTessarineServer::TakeCalls(const std::optional<std::string>& method) {
    std::lock_guard lock(impl_->Mutex);
    return impl_->TakeCallsLocked(method);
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

asio::awaitable<bool> FakeTessarineServer::WaitForHandshakesAsync(std::size_t count,
                                                                  std::chrono::milliseconds timeout) const {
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

}  // namespace Velmorant::Tests::FakeServer
