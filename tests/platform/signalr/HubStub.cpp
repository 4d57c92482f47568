// The stub hub's Beast server (a heavy translation unit). Everything of the server runs on its one
// io_context thread; the test's thread reaches it through a mutex and condition variables.
#include "HubStub.hpp"

#include "platform/async/SystemClock.hpp"
#include "support/BeastNames.hpp"
#include "support/LoopbackListener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace Platform::SignalR::Testing {

using namespace Velmorant::Tests::Support::BeastNames;

namespace {

class HttpPeer;

// The records a peer received, for the test's thread.
class Inbox {
public:
    // Splits what arrived on the separator; a partial record waits for the rest.
    void Add(std::string_view text) {
        pending_.append(text);
        std::size_t at;
        while ((at = pending_.find('\x1e')) != std::string::npos) {
            auto record = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            if (record == R"({"type":6})") {
                ++pings_;
            }
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
            changed_.notify_all();
        }
    }

    std::optional<std::string> Receive(std::chrono::milliseconds timeout, bool includePings) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!changed_.wait_for(lock, timeout, [this] { return !records_.empty() || closed_; })) {
                return std::nullopt;
            }
            if (records_.empty()) {
                return std::nullopt;
            }
            auto record = std::move(records_.front());
            records_.pop_front();
            if (includePings || record != R"({"type":6})") {
                return record;
            }
        }
    }

    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    bool WaitClosed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return closed_; });
    }

    int Pings() const { return pings_; }

private:
    std::string pending_;  // the reading side only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> records_;
    bool closed_ = false;
    std::atomic<int> pings_{0};
};

std::string QueryId(std::string_view target) {
    const auto query = target.find('?');
    if (query == std::string_view::npos) {
        return {};
    }
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        if (pair.starts_with("id=")) {
            std::string id;
            const auto value = pair.substr(3);
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '%' && i + 2 < value.size()) {
                    id += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    id += value[i];
                }
            }
            return id;
        }
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

asio::awaitable<bool> RespondAsync(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                                   http::status status, std::string body = {}) {
    http::response<http::string_body> response{status, request.version()};
    response.body() = std::move(body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [ec, written] = co_await http::async_write(stream, response, AsTuple);
    co_return !ec && request.keep_alive();
}

}  // namespace

struct HubStub::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::function<StubReply(const StubRequest&)> negotiate;
    HandshakeMode handshake = HandshakeMode::Answer;
    std::string handshakeError;
    std::vector<StubRequest> requests;
    std::size_t negotiateCount = 0;
    std::size_t heldNegotiations = 0;
    std::vector<HubTransportType> offered{HubTransportType::WebSockets};
    std::map<HubTransportType, std::pair<std::size_t, int>> refusals;  // count, status
    std::optional<std::chrono::milliseconds> pollHold;
    std::deque<std::shared_ptr<StubPeer>> peers;
    std::atomic<int> nextToken{0};

    // The io thread only.
    std::set<std::string> spentIds;
    std::map<std::string, std::shared_ptr<HttpPeer>> httpPeers;

    // The status to refuse this start of `transport` with, or 0.
    int TakeRefusal(HubTransportType transport) {
        std::lock_guard lock(mutex);
        auto& [count, status] = refusals[transport];
        if (count == 0) {
            return 0;
        }
        --count;
        return status;
    }

    // Spends the token of a start; false when it was spent before.
    bool Spend(const std::string& id) { return id.empty() || spentIds.insert(id).second; }

    void AddPeer(std::shared_ptr<StubPeer> peer) {
        std::lock_guard lock(mutex);
        peers.push_back(std::move(peer));
        changed.notify_all();
    }
};

namespace {

class Peer : public StubPeer, public std::enable_shared_from_this<Peer> {
public:
    explicit Peer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

    std::optional<std::string> Receive(std::chrono::milliseconds timeout, bool includePings) override {
        return inbox_.Receive(timeout, includePings);
    }

    void SendFrame(std::string text) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->outbox_.push_back(std::move(text));
            if (self->outbox_.size() == 1) {
                asio::co_spawn(self->ws_.get_executor(), self->WriteAsync(), asio::detached);
            }
        });
    }

    void Drop() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->ws_.next_layer().socket().close(ignored);
        });
    }

    bool WaitClosed(std::chrono::milliseconds timeout) override { return inbox_.WaitClosed(timeout); }

    int PingCount() const override { return inbox_.Pings(); }

    void StartReading() override {
        asio::co_spawn(ws_.get_executor(), shared_from_this()->ReadAsync(), asio::detached);
    }

    asio::awaitable<void> ReadAsync() {
        auto self = shared_from_this();
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await ws_.async_read(buffer, AsTuple);
            if (ec) {
                break;
            }
            inbox_.Add(beast::buffers_to_string(buffer.data()));
        }
        inbox_.Close();
    }

    websocket::stream<beast::tcp_stream> ws_;

private:
    asio::awaitable<void> WriteAsync() {
        auto self = shared_from_this();
        while (!outbox_.empty()) {
            auto [ec, size] = co_await ws_.async_write(asio::buffer(outbox_.front()), AsTuple);
            outbox_.pop_front();
            if (ec) {
                outbox_.clear();
            }
        }
    }

    std::deque<std::string> outbox_;  // io thread only
    Inbox inbox_;
};

// An event stream or a long-polling connection: the requests that make it up reach it by its id.
// Its transport state belongs to the io thread; the test's calls are posted there.
class HttpPeer : public StubPeer, public std::enable_shared_from_this<HttpPeer> {
public:
    HttpPeer(HubStub::State* state, HubTransportType transport, std::string id) : state_(state), id_(std::move(id)) {
        Transport = transport;
    }

    std::optional<std::string> Receive(std::chrono::milliseconds timeout, bool includePings) override {
        return inbox_.Receive(timeout, includePings);
    }

    void SendFrame(std::string text) override {
        asio::post(state_->io,
                   [self = shared_from_this(), text = std::move(text)]() mutable { self->Deliver(std::move(text)); });
    }

    void SendRaw(std::string bytes) override {
        asio::post(state_->io, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            self->WriteStream(std::move(bytes));
        });
    }

    void Drop() override {
        asio::post(state_->io, [self = shared_from_this()] {
            self->dropped_ = true;
            self->state_->httpPeers.erase(self->id_);
            self->CloseSocket(self->stream_);
            self->CloseSocket(self->heldPoll_);
            self->Wake();
            self->inbox_.Close();
        });
    }

    void EndPolls() override {
        asio::post(state_->io, [self = shared_from_this()] {
            self->ended_ = true;
            self->Wake();
        });
    }

    int PollCount() const override { return polls_; }

    bool WaitClosed(std::chrono::milliseconds timeout) override { return inbox_.WaitClosed(timeout); }

    int PingCount() const override { return inbox_.Pings(); }

    void StartReading() override {
        asio::post(state_->io, [self = shared_from_this()] {
            self->deaf_ = false;
            self->Wake();
        });
    }

    // The stream's GET, answered 200: the head, then events as they come, until either side closes.
    asio::awaitable<void> ServeStreamAsync(beast::tcp_stream stream) {
        auto self = shared_from_this();
        stream_ = &stream;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n";
        WriteStream(std::move(head));
        char byte;
        co_await stream.socket().async_read_some(asio::buffer(&byte, 1), AsTuple);
        stream_ = nullptr;
        CloseSocket(&stream);
        // A write under way holds the stream no more: it fails on the closed socket.
        while (writing_) {
            asio::steady_timer tick(state_->io, std::chrono::milliseconds(1));
            co_await tick.async_wait(AsTuple);
        }
        Forget();
    }

    // One poll: the first is answered at once, later ones are held until there is text, the
    // connection ends or the hold passes. A newer poll ends a held one with 204, as servers do.
    asio::awaitable<bool> ServePollAsync(beast::tcp_stream& stream, const http::request<http::string_body>& request) {
        auto self = shared_from_this();
        const int serial = ++polls_;
        if (serial == 1) {
            co_return co_await RespondAsync(stream, request, http::status::ok);
        }
        if (heldPoll_ != nullptr) {
            supersededPoll_ = serial - 1;
            Wake();
        }
        std::optional<std::chrono::milliseconds> hold;
        {
            std::lock_guard lock(state_->mutex);
            hold = state_->pollHold;
        }
        const auto until = hold ? Platform::Async::SystemClock::Instance().Now() + *hold
                                : std::chrono::steady_clock::time_point::max();
        for (;;) {
            if (dropped_) {
                co_return false;
            }
            if (!outbox_.empty() && supersededPoll_ != serial) {
                auto body = std::move(outbox_);
                outbox_.clear();
                co_return co_await RespondAsync(stream, request, http::status::ok, std::move(body));
            }
            if (ended_ || deleted_ || supersededPoll_ == serial) {
                co_return co_await RespondAsync(stream, request, http::status::no_content);
            }
            if (Platform::Async::SystemClock::Instance().Now() >= until) {
                co_return co_await RespondAsync(stream, request, http::status::ok);
            }
            heldPoll_ = &stream;
            co_await WaitAsync(until);
            if (heldPoll_ == &stream) {
                heldPoll_ = nullptr;
            }
        }
    }

    // A send: the handshake first, then records. One at a time; held while the peer is deaf.
    asio::awaitable<bool> ServePostAsync(beast::tcp_stream& stream, const http::request<http::string_body>& request) {
        auto self = shared_from_this();
        if (posting_) {
            co_return co_await RespondAsync(stream, request, http::status::conflict);
        }
        posting_ = true;
        if (HandshakeRequest.empty()) {
            HandshakeRequest = request.body();
            HandshakeMode mode;
            std::string error;
            {
                std::lock_guard lock(state_->mutex);
                mode = state_->handshake;
                error = state_->handshakeError;
            }
            deaf_ = mode == HandshakeMode::Deaf;
            if (mode == HandshakeMode::Answer || mode == HandshakeMode::Deaf) {
                Deliver("{}\x1e");
            } else if (mode == HandshakeMode::Error) {
                Deliver(R"({"error":")" + error + "\"}\x1e");
            }
            state_->AddPeer(self);
        } else {
            while (deaf_ && !dropped_) {
                co_await WaitAsync(std::chrono::steady_clock::time_point::max());
            }
            inbox_.Add(request.body());
        }
        posting_ = false;
        co_return co_await RespondAsync(stream, request, http::status::ok);
    }

    asio::awaitable<bool> ServeDeleteAsync(beast::tcp_stream& stream, const http::request<http::string_body>& request) {
        auto self = shared_from_this();
        deleted_ = true;
        Wake();
        Forget();
        co_return co_await RespondAsync(stream, request, http::status::accepted);
    }

private:
    void Deliver(std::string text) {
        if (Transport == HubTransportType::ServerSentEvents) {
            // One data line per line of the text: a real server splits the same way.
            std::string event;
            std::size_t at = 0;
            for (;;) {
                const auto end = text.find('\n', at);
                event += "data: " + text.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\r\n";
                if (end == std::string::npos) {
                    break;
                }
                at = end + 1;
            }
            WriteStream(event + "\r\n");
            return;
        }
        outbox_ += text;
        Wake();
    }

    void WriteStream(std::string bytes) {
        if (stream_ == nullptr) {
            return;
        }
        streamOutbox_.push_back(std::move(bytes));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(state_->io, WriteStreamAsync(), asio::detached);
        }
    }

    asio::awaitable<void> WriteStreamAsync() {
        auto self = shared_from_this();
        while (!streamOutbox_.empty() && stream_ != nullptr) {
            auto [ec, size] =
                co_await asio::async_write(stream_->socket(), asio::buffer(streamOutbox_.front()), AsTuple);
            streamOutbox_.pop_front();
            if (ec) {
                streamOutbox_.clear();
            }
        }
        writing_ = false;
    }

    void Forget() {
        if (auto it = state_->httpPeers.find(id_); it != state_->httpPeers.end() && it->second.get() == this) {
            state_->httpPeers.erase(it);
        }
        inbox_.Close();
    }

    static void CloseSocket(beast::tcp_stream* stream) {
        if (stream != nullptr) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->socket().close(ignored);
        }
    }

    asio::awaitable<void> WaitAsync(std::chrono::steady_clock::time_point until) {
        asio::steady_timer timer(state_->io, until);
        waiting_.insert(&timer);
        co_await timer.async_wait(AsTuple);
        waiting_.erase(&timer);
    }

    void Wake() {
        for (auto* timer : waiting_) {
            timer->cancel();
        }
    }

    HubStub::State* state_;
    std::string id_;
    Inbox inbox_;
    // The io thread only.
    beast::tcp_stream* stream_ = nullptr;
    std::deque<std::string> streamOutbox_;
    bool writing_ = false;
    std::string outbox_;
    beast::tcp_stream* heldPoll_ = nullptr;
    int supersededPoll_ = 0;
    std::set<asio::steady_timer*> waiting_;
    bool posting_ = false;
    bool deaf_ = false;
    bool dropped_ = false;
    bool ended_ = false;
    bool deleted_ = false;
    std::atomic<int> polls_{0};
};

bool IsNegotiate(std::string_view path) {
    return path.size() >= 10 && path.compare(path.size() - 10, 10, "/negotiate") == 0;
}

// A request of an event stream or of long polling. False when the connection is done.
// An event stream's GET that opens it sets `opened`: the caller hands its connection over.
asio::awaitable<bool> ServeHttpTransportAsync(HubStub::State* state, beast::tcp_stream& stream,
                                              http::request<http::string_body>& request, const StubRequest& seen,
                                              std::shared_ptr<HttpPeer>& opened) {
    const auto id = QueryId(request.target());
    if (id.empty()) {
        co_return co_await RespondAsync(stream, request, http::status::bad_request, "no id");
    }
    auto found = state->httpPeers.find(id);
    std::shared_ptr<HttpPeer> peer = found == state->httpPeers.end() ? nullptr : found->second;
    if (request.method() == http::verb::get && peer == nullptr) {
        const bool eventStream = request[http::field::accept].find("text/event-stream") != std::string_view::npos;
        const auto transport = eventStream ? HubTransportType::ServerSentEvents : HubTransportType::LongPolling;
        const int refusal = state->TakeRefusal(transport);
        const bool fresh = state->Spend(id);
        if (refusal != 0) {
            co_return co_await RespondAsync(stream, request, static_cast<http::status>(refusal), "refused");
        }
        if (!fresh) {
            co_return co_await RespondAsync(stream, request, http::status::not_found, "spent connection token");
        }
        peer = std::make_shared<HttpPeer>(state, transport, id);
        peer->Upgrade = seen;
        peer->Accept = std::string(request[http::field::accept]);
        state->httpPeers[id] = peer;
        if (eventStream) {
            opened = peer;
            co_return false;
        }
    }
    if (peer == nullptr) {
        co_return co_await RespondAsync(stream, request, http::status::not_found, "no such connection");
    }
    switch (request.method()) {
        case http::verb::get:
            co_return co_await peer->ServePollAsync(stream, request);
        case http::verb::post:
            co_return co_await peer->ServePostAsync(stream, request);
        case http::verb::delete_:
            co_return co_await peer->ServeDeleteAsync(stream, request);
        default:
            co_return co_await RespondAsync(stream, request, http::status::method_not_allowed);
    }
}

asio::awaitable<void> ServeAsync(HubStub::State* state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, size] = co_await http::async_read(stream, buffer, request, AsTuple);
        if (ec) {
            co_return;
        }
        StubRequest seen{std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::authorization])};
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(seen);
        }
        if (websocket::is_upgrade(request)) {
            HandshakeMode mode;
            std::string error;
            {
                std::lock_guard lock(state->mutex);
                mode = state->handshake;
                error = state->handshakeError;
            }
            const int refusal = state->TakeRefusal(HubTransportType::WebSockets);
            const bool fresh = state->Spend(QueryId(request.target()));
            if (refusal != 0) {
                request.keep_alive(false);
                co_await RespondAsync(stream, request, static_cast<http::status>(refusal), "upgrade refused");
                co_return;
            }
            if (!fresh) {
                request.keep_alive(false);
                co_await RespondAsync(stream, request, http::status::not_found, "spent connection token");
                co_return;
            }
            if (mode == HandshakeMode::SilentUpgrade) {
                // The client sends nothing more; the read ends when it drops the connection.
                co_await stream.async_read_some(buffer.prepare(1), AsTuple);
                co_return;
            }
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            auto [acceptError] = co_await ws.async_accept(request, AsTuple);
            if (acceptError) {
                co_return;
            }
            beast::flat_buffer frame;
            auto [readError, readSize] = co_await ws.async_read(frame, AsTuple);
            if (readError) {
                co_return;
            }
            auto peer = std::make_shared<Peer>(std::move(ws));
            peer->Upgrade = seen;
            peer->HandshakeRequest = beast::buffers_to_string(frame.data());
            if (mode == HandshakeMode::Answer || mode == HandshakeMode::Deaf) {
                std::string answer = "{}\x1e";
                co_await peer->ws_.async_write(asio::buffer(answer), AsTuple);
            } else if (mode == HandshakeMode::Error) {
                std::string answer = R"({"error":")" + error + "\"}\x1e";
                co_await peer->ws_.async_write(asio::buffer(answer), AsTuple);
            }
            state->AddPeer(peer);
            if (mode != HandshakeMode::Deaf) {
                co_await peer->ReadAsync();
            }
            co_return;
        }
        const std::string path(request.target().substr(0, request.target().find('?')));
        if (request.method() == http::verb::post && IsNegotiate(path)) {
            std::function<StubReply(const StubRequest&)> handler;
            std::vector<HubTransportType> offered;
            {
                std::lock_guard lock(state->mutex);
                handler = state->negotiate;
                offered = state->offered;
                ++state->negotiateCount;
                state->changed.notify_all();
            }
            auto reply = handler ? handler(seen)
                                 : StubReply{200, HubStub::DefaultNegotiateBody(
                                                      "token-" + std::to_string(++state->nextToken), offered)};
            if (reply.Status == 0) {
                {
                    std::lock_guard lock(state->mutex);
                    ++state->heldNegotiations;
                }
                char byte;
                auto [leftError, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), AsTuple);
                (void)leftError;
                (void)got;
                std::lock_guard lock(state->mutex);
                --state->heldNegotiations;
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(reply.Status), request.version()};
            response.body() = reply.Body;
            response.set(http::field::content_type, "application/json");
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, response, AsTuple);
            if (writeError || !request.keep_alive()) {
                co_return;
            }
            continue;
        }
        std::shared_ptr<HttpPeer> opened;
        const bool more = co_await ServeHttpTransportAsync(state, stream, request, seen, opened);
        if (opened) {
            co_await opened->ServeStreamAsync(std::move(stream));
            co_return;
        }
        if (!more) {
            co_return;
        }
    }
}

}  // namespace

HubStub::HubStub() : state_(std::make_shared<State>()) {
    // The coroutines hold a plain pointer: the io_context, owned by the state, destroys them.
    auto serve = [state = state_.get()](tcp::socket socket) {
        asio::co_spawn(state->io, ServeAsync(state, std::move(socket)), asio::detached);
    };
    state_->port = Velmorant::Tests::Support::ServeOnLoopback(state_->acceptor, state_->io.get_executor(), serve);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HubStub::~HubStub() {
    state_->io.stop();
    state_->thread.join();
    std::lock_guard lock(state_->mutex);
    state_->peers.clear();
    state_->httpPeers.clear();
}

std::uint16_t HubStub::Port() const { return state_->port; }

std::string HubStub::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

void HubStub::SetNegotiate(std::function<StubReply(const StubRequest&)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->negotiate = std::move(handler);
}

void HubStub::SetTransports(std::vector<HubTransportType> offered) {
    std::lock_guard lock(state_->mutex);
    state_->offered = std::move(offered);
}

void HubStub::SetHandshake(HandshakeMode mode, std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->handshake = mode;
    state_->handshakeError = std::move(error);
}

void HubStub::RefuseStarts(HubTransportType transport, std::size_t count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->refusals[transport] = {count, status};
}

void HubStub::SetPollHold(std::chrono::milliseconds hold) {
    std::lock_guard lock(state_->mutex);
    state_->pollHold = hold;
}

std::vector<StubRequest> HubStub::Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HubStub::NegotiateCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->negotiateCount;
}

std::size_t HubStub::HeldNegotiations() const {
    std::lock_guard lock(state_->mutex);
    return state_->heldNegotiations;
}

std::shared_ptr<StubPeer> HubStub::NextPeer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [this] { return !state_->peers.empty(); })) {
        return nullptr;
    }
    auto peer = state_->peers.front();
    state_->peers.pop_front();
    return peer;
}

std::string HubStub::DefaultNegotiateBody(const std::string& token, const std::vector<HubTransportType>& offered) {
    std::string transports;
    for (const auto type : offered) {
        transports += std::string(transports.empty() ? "" : ",") + R"({"transport":")" +
                      std::string(HubTransportName(type)) + R"(","transferFormats":["Text"]})";
    }
    return R"({"negotiateVersion":1,"connectionId":"id-)" + token + R"(","connectionToken":")" + token +
           R"(","availableTransports":[)" + transports + "]}";
}

}  // namespace Platform::SignalR::Testing
