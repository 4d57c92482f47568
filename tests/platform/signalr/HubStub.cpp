// The stub hub's Beast server (a heavy translation unit). Everything of the server runs on its one
// io_context thread; the test's thread reaches it through a mutex and condition variables.
#include "HubStub.hpp"

#include "support/LoopbackListener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Platform::SignalR::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Peer;

} // namespace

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
    std::size_t refuseUpgrades = 0;
    int refusedUpgradeStatus = 400;
    std::deque<std::shared_ptr<StubPeer>> peers;
    std::atomic<int> nextToken{0};
};

namespace {

class Peer : public StubPeer, public std::enable_shared_from_this<Peer> {
public:
    explicit Peer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

    std::optional<std::string> Receive(std::chrono::milliseconds timeout, bool includePings) override {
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

    bool WaitClosed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return closed_; });
    }

    int PingCount() const override { return pings_; }

    void StartReading() override {
        asio::co_spawn(ws_.get_executor(), shared_from_this()->ReadAsync(), asio::detached);
    }

    asio::awaitable<void> ReadAsync() {
        auto self = shared_from_this();
        std::string pending;
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                break;
            }
            pending += beast::buffers_to_string(buffer.data());
            std::size_t at;
            while ((at = pending.find('\x1e')) != std::string::npos) {
                auto record = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (record == R"({"type":6})") {
                    ++pings_;
                }
                std::lock_guard lock(mutex_);
                records_.push_back(std::move(record));
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    websocket::stream<beast::tcp_stream> ws_;

private:
    asio::awaitable<void> WriteAsync() {
        auto self = shared_from_this();
        while (!outbox_.empty()) {
            auto [ec, size] = co_await ws_.async_write(asio::buffer(outbox_.front()), asio::as_tuple(asio::use_awaitable));
            outbox_.pop_front();
            if (ec) {
                outbox_.clear();
            }
        }
    }

    std::deque<std::string> outbox_; // io thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> records_;
    bool closed_ = false;
    std::atomic<int> pings_{0};
};

asio::awaitable<void> ServeAsync(HubStub::State* state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, size] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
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
            int refusal = 0;
            {
                std::lock_guard lock(state->mutex);
                mode = state->handshake;
                error = state->handshakeError;
                if (state->refuseUpgrades > 0) {
                    --state->refuseUpgrades;
                    refusal = state->refusedUpgradeStatus;
                }
            }
            if (refusal != 0) {
                http::response<http::string_body> refused{static_cast<http::status>(refusal), request.version()};
                refused.body() = "upgrade refused";
                refused.keep_alive(false);
                refused.prepare_payload();
                co_await http::async_write(stream, refused, asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (mode == HandshakeMode::SilentUpgrade) {
                // The client sends nothing more; the read ends when it drops the connection.
                co_await stream.async_read_some(buffer.prepare(1), asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
            if (acceptError) {
                co_return;
            }
            beast::flat_buffer frame;
            auto [readError, readSize] = co_await ws.async_read(frame, asio::as_tuple(asio::use_awaitable));
            if (readError) {
                co_return;
            }
            auto peer = std::make_shared<Peer>(std::move(ws));
            peer->Upgrade = seen;
            peer->HandshakeRequest = beast::buffers_to_string(frame.data());
            if (mode == HandshakeMode::Answer || mode == HandshakeMode::Deaf) {
                std::string answer = "{}\x1e";
                co_await peer->ws_.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            } else if (mode == HandshakeMode::Error) {
                std::string answer = R"({"error":")" + error + "\"}\x1e";
                co_await peer->ws_.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            }
            {
                std::lock_guard lock(state->mutex);
                state->peers.push_back(peer);
                state->changed.notify_all();
            }
            if (mode != HandshakeMode::Deaf) {
                co_await peer->ReadAsync();
            }
            co_return;
        }
        http::response<http::string_body> response;
        const std::string path(request.target().substr(0, request.target().find('?')));
        if (request.method() == http::verb::post && path.size() >= 10 &&
            path.compare(path.size() - 10, 10, "/negotiate") == 0) {
            std::function<StubReply(const StubRequest&)> handler;
            {
                std::lock_guard lock(state->mutex);
                handler = state->negotiate;
                ++state->negotiateCount;
                state->changed.notify_all();
            }
            auto reply = handler ? handler(seen) : StubReply{200, HubStub::DefaultNegotiateBody(
                                                                     "token-" + std::to_string(++state->nextToken))};
            if (reply.Status == 0) {
                {
                    std::lock_guard lock(state->mutex);
                    ++state->heldNegotiations;
                }
                char byte;
                auto [leftError, got] = co_await stream.async_read_some(asio::buffer(&byte, 1),
                                                                        asio::as_tuple(asio::use_awaitable));
                (void)leftError;
                (void)got;
                std::lock_guard lock(state->mutex);
                --state->heldNegotiations;
                co_return;
            }
            response.result(static_cast<unsigned>(reply.Status));
            response.body() = reply.Body;
            response.set(http::field::content_type, "application/json");
        } else {
            response.result(http::status::not_found);
        }
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (writeError || !request.keep_alive()) {
            co_return;
        }
    }
}

} // namespace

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
}

std::uint16_t HubStub::Port() const {
    return state_->port;
}

std::string HubStub::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

void HubStub::SetNegotiate(std::function<StubReply(const StubRequest&)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->negotiate = std::move(handler);
}

void HubStub::SetHandshake(HandshakeMode mode, std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->handshake = mode;
    state_->handshakeError = std::move(error);
}

void HubStub::RefuseUpgrades(std::size_t count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->refuseUpgrades = count;
    state_->refusedUpgradeStatus = status;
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

std::string HubStub::DefaultNegotiateBody(const std::string& token) {
    return R"({"negotiateVersion":1,"connectionId":"id-)" + token + R"(","connectionToken":")" + token +
           R"(","availableTransports":[{"transport":"WebSockets","transferFormats":["Text","Binary"]},)"
           R"({"transport":"LongPolling","transferFormats":["Text","Binary"]}]})";
}

} // namespace Platform::SignalR::Testing
