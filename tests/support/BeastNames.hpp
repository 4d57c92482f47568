// The short names the tests' Beast servers are written in; `using namespace` this namespace.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace Velmorant::Tests::Support::BeastNames {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An operation's error as a value instead of an exception.
inline constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace Velmorant::Tests::Support::BeastNames
