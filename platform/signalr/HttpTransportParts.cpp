// The HTTP transports' shared parts: client settings, requests and the send.
#include "platform/signalr/detail/HttpTransportParts.hpp"

#include "platform/async/Delay.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <fmt/format.h>

#include <limits>

namespace Platform::SignalR::Detail {

using namespace std::chrono_literals;

namespace {

// A 409 means a send of ours is still under way at the server (one that timed out here, say).
constexpr auto ConflictRetryDelay = 50ms;

}  // namespace

Http::HttpClientOptions TransportHttpOptions(const HubTransportSettings& settings, std::chrono::milliseconds timeout) {
    Http::HttpClientOptions options;
    options.Timeout = timeout;
    options.Proxy = settings.Proxy;
    options.MaxResponseContentBytes = std::numeric_limits<std::size_t>::max();
    // The hub URL answers the transport itself; a redirect there is not one to follow.
    options.AllowAutoRedirect = false;
    return options;
}

Http::HttpRequest TransportRequest(std::string method, std::string url, const HubTransportSettings& settings) {
    Http::HttpRequest request;
    request.Method = std::move(method);
    request.Url = std::move(url);
    if (settings.AccessToken) {
        request.Headers.Set("Authorization", "Bearer " + *settings.AccessToken);
    }
    return request;
}

boost::asio::awaitable<void> PostTextAsync(Http::HttpClient& client, std::string url,
                                           const HubTransportSettings& settings, std::string text, Async::IClock& clock,
                                           Async::CancelToken cancel) {
    for (;;) {
        auto request = TransportRequest("POST", url, settings);
        request.Content = Http::HttpContent::Text(text);
        const auto response = co_await client.SendAsync(std::move(request), cancel);
        if (response.IsSuccessStatusCode()) {
            co_return;
        }
        if (response.StatusCode != 409) {
            throw HubTransportException(fmt::format("The server answered a send with status {}.", response.StatusCode));
        }
        co_await Async::DelayAsync(ConflictRetryDelay, clock, cancel);
    }
}

}  // namespace Platform::SignalR::Detail
