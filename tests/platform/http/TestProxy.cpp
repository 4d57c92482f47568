// The test proxy: one coroutine per client connection, two pumps per tunnel.
#include "platform/http/TestProxy.hpp"

#include "support/LoopbackListener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

namespace Platform::Http::Testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> PumpAsync(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> data{};
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(data), AsTuple);
        if (ec) {
            break;
        }
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data.data(), n), AsTuple);
        (void)wn;
        if (wec) {
            break;
        }
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
    from->close(ignored);
}
}  // namespace

struct TestProxy::State : std::enable_shared_from_this<TestProxy::State> {
    explicit State(asio::any_io_executor ex) : executor(ex), acceptor(asio::make_strand(ex)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::weak_ptr<tcp::socket>> sockets;

    void Track(const std::shared_ptr<tcp::socket>& s) {
        std::lock_guard lock(mutex);
        sockets.push_back(s);
    }

    asio::awaitable<void> ClientAsync(std::shared_ptr<tcp::socket> client) {
        std::string head;
        auto [ec, end] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", AsTuple);
        if (ec) {
            co_return;
        }
        std::string rest = head.substr(end);
        head.resize(end);
        {
            std::lock_guard lock(mutex);
            heads.push_back(head);
        }
        if (!head.starts_with("CONNECT ")) {
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nproxied!";
            co_await asio::async_write(*client, asio::buffer(answer), AsTuple);
            boost::system::error_code ignored;
            client->shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        const auto authority = head.substr(8, head.find(' ', 8) - 8);
        const auto colon = authority.rfind(':');
        auto upstream = std::make_shared<tcp::socket>(client->get_executor());
        Track(upstream);
        tcp::resolver resolver(client->get_executor());
        auto [rec, endpoints] =
            co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1), AsTuple);
        boost::system::error_code cec = rec;
        if (!cec) {
            auto [connectError, ep] = co_await asio::async_connect(*upstream, endpoints, AsTuple);
            (void)ep;
            cec = connectError;
        }
        std::string answer = cec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                 : "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(answer), AsTuple);
        if (cec) {
            co_return;
        }
        if (!rest.empty()) {
            co_await asio::async_write(*upstream, asio::buffer(rest), AsTuple);
        }
        asio::co_spawn(client->get_executor(), PumpAsync(upstream, client), asio::detached);
        co_await PumpAsync(client, upstream);
    }

    void Accepted(tcp::socket socket) {
        auto self = shared_from_this();
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        Track(client);
        asio::co_spawn(
            client->get_executor(), [self, client]() -> asio::awaitable<void> { co_await self->ClientAsync(client); },
            asio::detached);
    }
};

TestProxy::TestProxy(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
    state_->port = Velmorant::Tests::Support::ServeOnLoopback(
        state_->acceptor, executor, [state = state_](tcp::socket socket) { state->Accepted(std::move(socket)); });
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Stop() {
    auto state = state_;
    asio::post(state->acceptor.get_executor(), [state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    std::lock_guard lock(state->mutex);
    for (auto& weak : state->sockets) {
        if (auto s = weak.lock()) {
            asio::post(s->get_executor(), [s] {
                boost::system::error_code ignored;
                s->close(ignored);
            });
        }
    }
}

std::uint16_t TestProxy::Port() const { return state_->port; }

std::vector<std::string> TestProxy::RequestHeads() const {
    std::lock_guard lock(state_->mutex);
    return state_->heads;
}

}  // namespace Platform::Http::Testing
