// The negotiation step of a hub connection as pure functions: the URLs it uses and the parse of
// the server's answer, so every case can be tested without a socket. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Platform::SignalR {

// The server sends the client elsewhere: negotiate again at Url.
struct NegotiateRedirect {
    std::string Url;
    // The token the redirect itself gives, if any.
    std::optional<std::string> AccessToken;
};

// The server accepted: connect the WebSocket with this token.
struct NegotiateEndpoint {
    std::string ConnectionToken;
    std::string ConnectionId;
};

using NegotiateAnswer = std::variant<NegotiateRedirect, NegotiateEndpoint>;

// "<url>/negotiate?<url's query&>negotiateVersion=1".
std::string NegotiateUrl(const std::string& url);
// The hub URL with ws/wss for http/https and the connection token as "id".
std::string WebSocketUrl(const std::string& url, const std::string& connectionToken);

// The body of a successful negotiate answer. Raises HubTransportException for anything but a
// redirect or an endpoint offering WebSockets with text frames (an "error" member included).
NegotiateAnswer ParseNegotiateAnswer(std::string_view body);

// http or https only, and never from https down to http, where the token would travel in the clear.
bool IsAcceptableNegotiateRedirect(std::string_view from, std::string_view to);

// Scheme, host and port equal (host case-insensitively, default ports filled in). Unparsable: false.
bool IsSameOrigin(std::string_view left, std::string_view right);

} // namespace Platform::SignalR
