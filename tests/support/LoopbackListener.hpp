// The accept loop of the tests' own servers and peers on 127.0.0.1. The acceptor and its loop
// belong to the acceptor's executor; each accepted socket is handed over on a strand of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace Velmorant::Tests::Support {

// Makes `acceptor` listen on 127.0.0.1 at a port the system picks and hands each connection, on a
// strand of `executor`, to `accepted` until the acceptor is closed; returns the port. Call on the
// acceptor's executor or before it runs.
std::uint16_t ServeOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor,
                              std::function<void(boost::asio::ip::tcp::socket)> accepted);

}  // namespace Velmorant::Tests::Support
