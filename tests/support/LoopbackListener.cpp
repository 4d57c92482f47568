#include "support/LoopbackListener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace Velmorant::Tests::Support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t ServeOnLoopback(tcp::acceptor& acceptor, asio::any_io_executor executor,
                              std::function<void(tcp::socket)> accepted) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    auto loop = [](tcp::acceptor& a, asio::any_io_executor e,
                   std::function<void(tcp::socket)> onAccepted) -> asio::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await a.async_accept(asio::make_strand(e), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            onAccepted(std::move(socket));
        }
    };
    asio::co_spawn(acceptor.get_executor(), loop(acceptor, std::move(executor), std::move(accepted)), asio::detached);
    return acceptor.local_endpoint().port();
}

}  // namespace Velmorant::Tests::Support
