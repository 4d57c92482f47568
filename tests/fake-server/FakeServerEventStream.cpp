// The fake server's Server-Sent Events transport: the event stream's GET with its id, each frame of
// the session's queue one event of `data:` lines (pings included), the end of the stream as the end
// of the connection. The client's messages come as send POSTs (FakeServerHub.cpp).
// Thread-safety: see FakeTessarineServer.hpp; everything here runs on the strand.
#include "fake-server/FakeServerImpl.hpp"

namespace Velmorant::Tests::FakeServer {

namespace {

// One event: a `data:` line for each line of the frame, then the blank line that ends it.
std::string EventOf(std::string_view frame) {
    std::string event;
    for (;;) {
        auto newline = frame.find('\n');
        event += "data: ";
        event += frame.substr(0, newline);
        event += "\r\n";
        if (newline == std::string_view::npos) {
            break;
        }
        frame.remove_prefix(newline + 1);
    }
    event += "\r\n";
    return event;
}

template <class Stream>
class EventStreamHubSession final : public HubSession {
public:
    EventStreamHubSession(std::shared_ptr<FakeTessarineServer::Impl> server, Stream stream)
        : HubSession(std::move(server), HubTransport::ServerSentEvents),
          stream_(std::move(stream)),
          signal_(server_->Strand_) {}

    asio::awaitable<void> RunAsync(const Request& request) {
        auto self = std::static_pointer_cast<EventStreamHubSession>(shared_from_this());
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-cache");
        head.keep_alive(false);
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer(head);
        auto [headError, headBytes] = co_await http::async_write_header(stream_, serializer, Tuple);
        // A comment first, as real servers send it: some clients call the stream open only once
        // bytes of its body arrived.
        if (headError || !co_await WriteChunkAsync(":\r\n")) {
            Ended();
            co_return;
        }
        Begin();
        server_->Spawn(WatchAsync(self));
        while (Open) {
            if (!outbox_.empty()) {
                auto frame = std::move(outbox_.front());
                outbox_.pop_front();
                if (!co_await WriteChunkAsync(EventOf(frame))) {
                    break;
                }
                continue;
            }
            if (closing_) {
                // Written or not, the stream ends here.
                co_await asio::async_write(stream_, http::make_chunk_last(), Tuple);
                beast::error_code ignored;
                beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
            signal_.expires_at(asio::steady_timer::time_point::max());
            co_await signal_.async_wait(Tuple);
        }
        Ended();
        // Also ends the watch of the client's side.
        beast::get_lowest_layer(stream_).close();
    }

    void Drop() override {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().set_option(asio::socket_base::linger(true, 0), ignored);
        beast::get_lowest_layer(stream_).close();
        Open = false;
        ticker_.cancel();
        signal_.cancel();
    }

private:
    void Flush() override { signal_.cancel(); }

    asio::awaitable<bool> WriteChunkAsync(std::string text) {
        auto [error, written] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(text)), Tuple);
        co_return !error;
    }

    // The client sends nothing on the stream's connection; its end (EOF, reset) is the client leaving.
    static asio::awaitable<void> WatchAsync(std::shared_ptr<EventStreamHubSession> self) {
        char bytes[256];
        for (;;) {
            auto [error, n] = co_await self->stream_.async_read_some(asio::buffer(bytes), Tuple);
            if (error) {
                break;
            }
        }
        self->Open = false;
        self->signal_.cancel();
    }

    Stream stream_;
    // Cancelled when there is something to write or the stream is to end.
    asio::steady_timer signal_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> FakeTessarineServer::Impl::EventStreamAsync(Stream stream, Request request) {
    auto facts = FactsOf(request);
    const auto refused = TakeRefusal(RefusedEventStreams, facts);
    if (refused) {
        Record(ToRecord(request, RestEndpoint::Other, {}));
        co_await RefuseAsync(stream, request, *refused, R"({"error":"event stream refused by the test"})");
        co_return;
    }
    auto taken = TakeNegotiation(facts, HubTransport::ServerSentEvents);
    if (auto* refusal = std::get_if<1>(&taken)) {
        co_await RefuseAsync(stream, request, refusal->first, std::move(refusal->second));
        co_return;
    }
    auto session = std::make_shared<EventStreamHubSession<Stream>>(shared_from_this(), std::move(stream));
    AddSession(session, std::get<Negotiation>(taken), facts);
    co_await session->RunAsync(request);
}

template asio::awaitable<void> FakeTessarineServer::Impl::EventStreamAsync(beast::tcp_stream, Request);
template asio::awaitable<void> FakeTessarineServer::Impl::EventStreamAsync(beast::ssl_stream<beast::tcp_stream>,
                                                                           Request);

}  // namespace Velmorant::Tests::FakeServer
