// The negotiation's URLs and the parse of the server's answer; no I/O here.
#include "platform/signalr/Negotiation.hpp"

#include "platform/http/HttpUrl.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace Platform::SignalR {

namespace {

const std::string* StringMember(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.Find(name);
    return member != nullptr && member->IsString() ? &member->AsString() : nullptr;
}

bool OffersWebSocketsText(const Json::JsonNode& answer) {
    const auto* transports = answer.Find("availableTransports");
    if (transports == nullptr || !transports->IsArray()) {
        return false;
    }
    for (const auto& transport : transports->AsArray()) {
        const auto* name = transport.IsObject() ? StringMember(transport, "transport") : nullptr;
        const auto* formats = transport.IsObject() ? transport.Find("transferFormats") : nullptr;
        if (name == nullptr || *name != "WebSockets" || formats == nullptr || !formats->IsArray()) {
            continue;
        }
        for (const auto& format : formats->AsArray()) {
            if (format.IsString() && format.AsString() == "Text") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string NegotiateUrl(const std::string& url) {
    const auto queryAt = url.find('?');
    auto path = url.substr(0, queryAt);
    const auto query = queryAt == std::string::npos ? std::string() : url.substr(queryAt + 1);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += "negotiate?";
    if (!query.empty()) {
        path += query + "&";
    }
    return path + "negotiateVersion=1";
}

std::string WebSocketUrl(const std::string& url, const std::string& connectionToken) {
    std::string result;
    if (url.compare(0, 5, "https") == 0 || url.compare(0, 5, "HTTPS") == 0) {
        result = "wss" + url.substr(5);
    } else {
        result = "ws" + url.substr(4);
    }
    result += result.find('?') == std::string::npos ? '?' : '&';
    return result + "id=" + Http::EncodeComponent(connectionToken);
}

NegotiateAnswer ParseNegotiateAnswer(std::string_view body) {
    Json::JsonNode answer;
    try {
        answer = Json::JsonNode::Parse(body);
    } catch (const std::exception& e) {
        throw HubTransportException(fmt::format("The server's negotiation answer is not JSON: {}", e.what()));
    }
    if (!answer.IsObject()) {
        throw HubTransportException("The server's negotiation answer is not a JSON object.");
    }
    if (const auto* error = StringMember(answer, "error")) {
        throw HubTransportException(fmt::format("The server refused the negotiation: {}", *error));
    }
    if (const auto* redirect = StringMember(answer, "url")) {
        NegotiateRedirect result{*redirect, std::nullopt};
        if (const auto* token = StringMember(answer, "accessToken")) {
            result.AccessToken = *token;
        }
        return result;
    }
    if (!OffersWebSocketsText(answer)) {
        throw HubTransportException(
            "The server offers no WebSockets transport with text frames, the only transport this client "
            "supports.");
    }
    std::int64_t version = 0;
    if (const auto* member = answer.Find("negotiateVersion")) {
        version = member->TryAsInt64().value_or(0);
    }
    const auto* connectionId = StringMember(answer, "connectionId");
    const auto* connectionToken = StringMember(answer, version >= 1 ? "connectionToken" : "connectionId");
    if (connectionToken == nullptr || connectionToken->empty()) {
        throw HubTransportException("The server's negotiation answer has no connection token.");
    }
    return NegotiateEndpoint{*connectionToken, connectionId != nullptr ? *connectionId : std::string()};
}

bool IsAcceptableNegotiateRedirect(std::string_view from, std::string_view to) {
    Http::HttpUrl source;
    Http::HttpUrl target;
    try {
        source = Http::HttpUrl::Parse(from);
        target = Http::HttpUrl::Parse(to);
    } catch (const std::exception&) {
        return false;
    }
    if (target.Scheme != "http" && target.Scheme != "https") return false;
    return !(source.Scheme == "https" && target.Scheme == "http");
}

bool IsSameOrigin(std::string_view left, std::string_view right) {
    try {
        return Http::HttpUrl::Parse(left).Origin() == Http::HttpUrl::Parse(right).Origin();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Platform::SignalR
