// The fake server's WebSocket transport: the upgrade with its id, then one text message a write
// of the session's queue and whatever the client's messages carry handed to the hub session.
// Thread-safety: see FakeTessarineServer.hpp; everything here runs on the strand.
#include "fake-server/FakeServerImpl.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace Velmorant::Tests::FakeServer {
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t MaxWebSocketMessageBytes = std::size_t{16} << 20;

template <class Stream>
class WebSocketHubSession final : public HubSession {
public:
    WebSocketHubSession(std::shared_ptr<FakeTessarineServer::Impl> server, Stream stream)
        : HubSession(std::move(server), HubTransport::WebSockets), ws_(std::move(stream)) {}

    asio::awaitable<void> RunAsync(Request request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(MaxWebSocketMessageBytes);
        auto [acceptError] = co_await ws_.async_accept(request, Tuple);
        if (acceptError) {
            Ended();
            co_return;
        }
        Begin();
        co_await ReadLoopAsync();
        Ended();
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
    void Flush() override {
        if (!writing_) {
            writing_ = true;
            server_->Spawn(WriteLoopAsync(std::static_pointer_cast<WebSocketHubSession>(shared_from_this())));
        }
    }

    static asio::awaitable<void> WriteLoopAsync(std::shared_ptr<WebSocketHubSession> self) {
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

    asio::awaitable<void> ReadLoopAsync() {
        beast::flat_buffer buffer;
        auto self = shared_from_this();
        asio::steady_timer paused(server_->Strand_);
        while (Open) {
            while (Open && server_->ReadingPaused.load()) {
                paused.expires_after(std::chrono::milliseconds(5));
                co_await paused.async_wait(Tuple);
            }
            auto [error, bytes] = co_await ws_.async_read(buffer, Tuple);
            if (error) {
                break;
            }
            const auto data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            Received(data);
        }
    }

    websocket::stream<Stream> ws_;
    bool writing_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> FakeTessarineServer::Impl::HubAsync(Stream stream, Request request) {
    auto target = std::string_view(request.target());
    auto path = target.substr(0, target.find('?'));
    auto facts = FactsOf(request);
    std::optional<std::pair<int, std::string>> refusal;
    std::optional<Negotiation> negotiation;
    if (path != HubPath) {
        Record(ToRecord(request, RestEndpoint::Other, {}));
        refusal.emplace(404, R"({"error":"no hub here"})");
    } else {
        const auto refused = TakeRefusal(RefusedUpgrades, facts);
        if (refused) {
            Record(ToRecord(request, RestEndpoint::Other, {}));
            refusal.emplace(*refused, R"({"error":"upgrade refused by the test"})");
        } else {
            auto taken = TakeNegotiation(facts, HubTransport::WebSockets);
            if (auto* n = std::get_if<Negotiation>(&taken)) {
                negotiation = std::move(*n);
            } else {
                refusal = std::move(std::get<1>(taken));
            }
        }
    }
    if (refusal) {
        co_await RefuseAsync(stream, request, refusal->first, std::move(refusal->second));
        co_return;
    }
    auto session = std::make_shared<WebSocketHubSession<Stream>>(shared_from_this(), std::move(stream));
    AddSession(session, *negotiation, facts);
    co_await session->RunAsync(std::move(request));
}

template asio::awaitable<void> FakeTessarineServer::Impl::HubAsync(beast::tcp_stream, Request);
template asio::awaitable<void> FakeTessarineServer::Impl::HubAsync(beast::ssl_stream<beast::tcp_stream>, Request);

}  // namespace Velmorant::Tests::FakeServer
