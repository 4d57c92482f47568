// The negotiation's URLs and the parse of the server's answer; no I/O here.
#include "platform/signalr/Negotiation.hpp"

#include "platform/http/HttpUrl.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace Platform::SignalR {

namespace {

const std::string* StringMember(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.Find(name);
    return member != nullptr && member->IsString() ? &member->AsString() : nullptr;
}

// Offers with a name this client does not know are kept in the text of the offers only.
void ReadTransports(const Json::JsonNode& answer, NegotiateEndpoint& endpoint) {
    const auto* transports = answer.Find("availableTransports");
    if (transports == nullptr || !transports->IsArray()) {
        return;
    }
    for (const auto& transport : transports->AsArray()) {
        const auto* name = transport.IsObject() ? StringMember(transport, "transport") : nullptr;
        if (name == nullptr) {
            continue;
        }
        const auto* formats = transport.Find("transferFormats");
        std::string formatText;
        bool text = false;
        if (formats != nullptr && formats->IsArray()) {
            for (const auto& format : formats->AsArray()) {
                if (!format.IsString()) {
                    continue;
                }
                formatText += formatText.empty() ? format.AsString() : ", " + format.AsString();
                text = text || format.AsString() == "Text";
            }
        }
        endpoint.Offers.push_back(fmt::format("{} ({})", *name, formatText));
        const auto type = HubTransportNamed(*name);
        if (text && type &&
            std::find(endpoint.Transports.begin(), endpoint.Transports.end(), *type) == endpoint.Transports.end()) {
            endpoint.Transports.push_back(*type);
        }
    }
}

std::string AppendId(std::string url, const std::string& connectionToken) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + "id=" + Http::EncodeComponent(connectionToken);
}

}  // namespace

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
    return AppendId(std::move(result), connectionToken);
}

std::string TransportUrl(const std::string& url, const std::string& connectionToken) {
    return AppendId(url, connectionToken);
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
    std::int64_t version = 0;
    if (const auto* member = answer.Find("negotiateVersion")) {
        version = member->TryAsInt64().value_or(0);
    }
    const auto* connectionId = StringMember(answer, "connectionId");
    const auto* connectionToken = StringMember(answer, version >= 1 ? "connectionToken" : "connectionId");
    if (connectionToken == nullptr || connectionToken->empty()) {
        throw HubTransportException("The server's negotiation answer has no connection token.");
    }
    NegotiateEndpoint endpoint{*connectionToken, connectionId != nullptr ? *connectionId : std::string(), {}, {}};
    ReadTransports(answer, endpoint);
    return endpoint;
}

std::optional<HubTransportType> NextTransport(const std::vector<HubTransportType>& allowed,
                                              const NegotiateEndpoint& endpoint,
                                              const std::vector<HubTransportType>& tried) {
    for (const auto type : allowed) {
        const auto& offered = endpoint.Transports;
        if (std::find(offered.begin(), offered.end(), type) != offered.end() &&
            std::find(tried.begin(), tried.end(), type) == tried.end()) {
            return type;
        }
    }
    return std::nullopt;
}

std::string NoUsableTransportMessage(const std::vector<HubTransportType>& allowed, const NegotiateEndpoint& endpoint) {
    std::string names;
    for (const auto type : allowed) {
        names += fmt::format("{}{}", names.empty() ? "" : ", ", HubTransportName(type));
    }
    std::string offers;
    for (const auto& offer : endpoint.Offers) {
        offers += (offers.empty() ? "" : ", ") + offer;
    }
    return fmt::format(
        "The server offers none of the transports this client may use with text frames ({}); it "
        "offered {}.",
        names.empty() ? "none allowed" : names, offers.empty() ? "none" : offers);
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

std::string_view HubTransportName(HubTransportType type) {
    switch (type) {
        case HubTransportType::WebSockets:
            return "WebSockets";
        case HubTransportType::ServerSentEvents:
            return "ServerSentEvents";
        case HubTransportType::LongPolling:
            return "LongPolling";
    }
    return "Unknown";
}

std::optional<HubTransportType> HubTransportNamed(std::string_view name) {
    for (const auto type :
         {HubTransportType::WebSockets, HubTransportType::ServerSentEvents, HubTransportType::LongPolling}) {
        if (HubTransportName(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

}  // namespace Platform::SignalR
