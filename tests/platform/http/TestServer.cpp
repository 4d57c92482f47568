// The test HTTP/WebSocket server (Beast; a heavy translation unit of the tests). Each session
// runs on its own strand; records and the closer list sit behind the state's mutex.
#include "platform/http/TestServer.hpp"

#include "support/BeastNames.hpp"
#include "support/LoopbackListener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>

namespace Platform::Http::Testing {
using namespace Velmorant::Tests::Support::BeastNames;

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
    explicit State(asio::any_io_executor ex) : executor(ex), acceptor(asio::make_strand(ex)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::function<TestReply(const TestRequest&)> handler;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::vector<TestRequest> requests;
    std::vector<std::string> wsMessages;
    std::optional<std::uint16_t> clientCloseCode;
    std::condition_variable closed;
    std::vector<std::function<void()>> closers;
    bool stopped = false;

    template <class WebSocket>
    asio::awaitable<void> WebSocketAsync(WebSocket& ws, http::request<http::string_body> upgrade) {
        auto [acceptError] = co_await ws.async_accept(upgrade, AsTuple);
        if (acceptError) {
            co_return;
        }
        int pongs = 0;
        ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                ++pongs;
            }
        });
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, AsTuple);
            (void)n;
            if (ec) {
                // Over TLS the peer may drop the socket right after the close frames, which ends
                // the read with a TLS error instead of "closed"; the close code is known either way.
                if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
                    std::lock_guard lock(mutex);
                    clientCloseCode = static_cast<std::uint16_t>(ws.reason().code);
                    closed.notify_all();
                }
                co_return;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            {
                std::lock_guard lock(mutex);
                wsMessages.push_back(text);
            }
            ws.text(true);
            if (text.starts_with("fragments:")) {
                const int count = std::stoi(text.substr(10));
                std::string x = "x";
                for (int i = 0; i < count; ++i) {
                    auto [wec, wn] = co_await ws.async_write_some(i + 1 == count, asio::buffer(x), AsTuple);
                    (void)wn;
                    if (wec) {
                        co_return;
                    }
                }
                continue;
            }
            if (text == "deaf") {
                asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await forever.async_wait(AsTuple);
                co_return;
            }
            if (text == "ping") {
                websocket::ping_data payload("p");
                co_await ws.async_ping(payload, AsTuple);
                text = "after-ping";
            } else if (text == "pongs?") {
                text = "pongs=" + std::to_string(pongs);
            } else if (text.starts_with("close:")) {
                websocket::close_reason reason;
                reason.code = static_cast<std::uint16_t>(std::stoi(text.substr(6)));
                co_await ws.async_close(reason, AsTuple);
                co_return;
            }
            auto [wec, wn] = co_await ws.async_write(asio::buffer(text), AsTuple);
            (void)wn;
            if (wec) {
                co_return;
            }
        }
    }

    // The WebSocket stream is made at once; plain HTTP runs on its next layer until an upgrade.
    template <class WebSocket>
    asio::awaitable<void> SessionAsync(std::shared_ptr<WebSocket> ws) {
        auto& stream = ws->next_layer();
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(stream, buffer, request, AsTuple);
            (void)n;
            if (ec) {
                co_return;
            }
            TestRequest recorded;
            recorded.Method = std::string(request.method_string());
            recorded.Target = std::string(request.target());
            for (const auto& field : request) {
                recorded.Headers.Add(field.name_string(), field.value());
            }
            recorded.Body = request.body();
            {
                std::lock_guard lock(mutex);
                requests.push_back(recorded);
            }
            if (websocket::is_upgrade(request) && request.target() != "/reject") {
                co_await WebSocketAsync(*ws, std::move(request));
                co_return;
            }
            TestReply reply;
            if (request.target() == "/reject") {
                reply.Status = 401;
                reply.Body = "no entry";
            } else if (handler) {
                reply = handler(recorded);
            }
            if (reply.Status == 0) {
                asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await forever.async_wait(AsTuple);
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(reply.Status), 11};
            for (const auto& [name, value] : reply.Headers.Fields()) {
                response.set(name, value);
            }
            response.body() = reply.Body;
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, response, AsTuple);
            (void)wn;
            if (wec || !request.keep_alive()) {
                co_return;
            }
        }
    }

    template <class WebSocket>
    void Track(const std::shared_ptr<WebSocket>& ws) {
        std::lock_guard lock(mutex);
        // Only a weak reference: the closer must never be what keeps a session's executor alive.
        closers.push_back([weak = std::weak_ptr(ws)] {
            if (auto alive = weak.lock()) {
                asio::post(alive->get_executor(), [alive] {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(*alive).close(ignored);
                });
            }
        });
    }

    void Spawn(tcp::socket socket) {
        auto self = shared_from_this();
        auto executor = socket.get_executor();
        if (tls) {
            using WebSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;
            auto ws = std::make_shared<WebSocket>(std::move(socket), *tls);
            Track(ws);
            asio::co_spawn(
                executor,
                [self, ws]() -> asio::awaitable<void> {
                    auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, AsTuple);
                    if (ec) {
                        co_return;
                    }
                    co_await self->SessionAsync(ws);
                },
                asio::detached);
        } else {
            using WebSocket = websocket::stream<tcp::socket>;
            auto ws = std::make_shared<WebSocket>(std::move(socket));
            Track(ws);
            asio::co_spawn(
                executor, [self, ws]() -> asio::awaitable<void> { co_await self->SessionAsync(ws); }, asio::detached);
        }
    }
};

TestServer::TestServer(asio::any_io_executor executor, std::optional<TestTls> tls,
                       std::function<TestReply(const TestRequest&)> handler)
    : state_(std::make_shared<State>(executor)) {
    state_->handler = std::move(handler);
    if (tls) {
        state_->tls.emplace(asio::ssl::context::tls_server);
        state_->tls->use_certificate_chain_file(tls->CertFile);
        state_->tls->use_private_key_file(tls->KeyFile, asio::ssl::context::pem);
    }
    state_->port = Velmorant::Tests::Support::ServeOnLoopback(
        state_->acceptor, executor, [state = state_](tcp::socket socket) { state->Spawn(std::move(socket)); });
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) {
            return;
        }
        state_->stopped = true;
        closers.swap(state_->closers);
    }
    auto state = state_;
    asio::post(state->acceptor.get_executor(), [state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    for (auto& close : closers) {
        close();
    }
}

std::uint16_t TestServer::Port() const { return state_->port; }

std::vector<TestRequest> TestServer::Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> TestServer::WebSocketMessages() const {
    std::lock_guard lock(state_->mutex);
    return state_->wsMessages;
}

std::optional<std::uint16_t> TestServer::WaitForClientCloseCode() const {
    std::unique_lock lock(state_->mutex);
    state_->closed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->clientCloseCode.has_value(); });
    return state_->clientCloseCode;
}

}  // namespace Platform::Http::Testing
