// What the two HTTP transports (event stream, long polling) share: their HTTP clients' settings,
// a request with the bearer header, and the send as a POST. Stateless; thread-safe.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/signalr/detail/IHubTransport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace Platform::SignalR::Detail {

// `timeout` bounds each whole request; zero or less: none (the stream, the polls, which have their
// own bound). The body limit is lifted: an event stream lasts as long as the connection.
Http::HttpClientOptions TransportHttpOptions(const HubTransportSettings& settings, std::chrono::milliseconds timeout);

// The bearer token goes in the header of every request, never in the query.
Http::HttpRequest TransportRequest(std::string method, std::string url, const HubTransportSettings& settings);

// One POST of `text`; the caller keeps one in flight. A 409 (another send under way) is not the
// end of the connection: the same text goes again shortly. Any other failure raises.
boost::asio::awaitable<void> PostTextAsync(Http::HttpClient& client, std::string url,
                                           const HubTransportSettings& settings, std::string text, Async::IClock& clock,
                                           Async::CancelToken cancel);

}  // namespace Platform::SignalR::Detail
