// The negotiation step of a hub connection as pure functions: the URLs it uses and the parse of
// the server's answer, so every case can be tested without a socket. Stateless; thread-safe.
#pragma once

#include "platform/signalr/HubTransportType.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Platform::SignalR {

// The server sends the client elsewhere: negotiate again at Url.
struct NegotiateRedirect {
    std::string Url;
    // The token the redirect itself gives, if any.
    std::optional<std::string> AccessToken;
};

// The server accepted: start one of the transports it offers with this token.
struct NegotiateEndpoint {
    std::string ConnectionToken;
    std::string ConnectionId;
    // Those offered with the Text transfer format, in the server's order.
    std::vector<HubTransportType> Transports;
    // Every offer as "<name> (<formats>)", for an error that says what the server offered.
    std::vector<std::string> Offers;
};

using NegotiateAnswer = std::variant<NegotiateRedirect, NegotiateEndpoint>;

// "<url>/negotiate?<url's query&>negotiateVersion=1".
std::string NegotiateUrl(const std::string& url);
// The hub URL with ws/wss for http/https and the connection token as "id".
std::string WebSocketUrl(const std::string& url, const std::string& connectionToken);
// The hub URL with the connection token as "id": the event stream, the polls and the sends.
std::string TransportUrl(const std::string& url, const std::string& connectionToken);

// The body of a successful negotiate answer. Raises HubTransportException for anything but a
// redirect or an endpoint with a connection token (an "error" member included).
NegotiateAnswer ParseNegotiateAnswer(std::string_view body);

// The first of `allowed`, in its order, that the endpoint offers and that is not in `tried`.
std::optional<HubTransportType> NextTransport(const std::vector<HubTransportType>& allowed,
                                              const NegotiateEndpoint& endpoint,
                                              const std::vector<HubTransportType>& tried);
// The error of a server that offers none of `allowed` with text frames, naming what it offered.
std::string NoUsableTransportMessage(const std::vector<HubTransportType>& allowed, const NegotiateEndpoint& endpoint);

// http or https only, and never from https down to http, where the token would travel in the clear.
bool IsAcceptableNegotiateRedirect(std::string_view from, std::string_view to);

// Scheme, host and port equal (host case-insensitively, default ports filled in). Unparsable: false.
bool IsSameOrigin(std::string_view left, std::string_view right);

}  // namespace Platform::SignalR
