// The negotiation's pure parts: the server's answer read into a redirect or an endpoint, the URLs
// derived from the hub URL, and which redirects and origins are acceptable.
#include "platform/signalr/HubErrors.hpp"
#include "platform/signalr/Negotiation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Platform::SignalR {
namespace {

TEST(NegotiateAnswer, ReadsAnEndpointByNegotiateVersion) {
    struct Case {
        const char* body;
        const char* token;
        const char* id;
    };
    const Case cases[] = {
        {R"({"negotiateVersion":1,"connectionId":"c","connectionToken":"t",
            "availableTransports":[{"transport":"WebSockets","transferFormats":["Text","Binary"]}]})",
         "t", "c"},
        // Version 0 servers send no token: the connection id is the token.
        {R"({"connectionId":"c0","availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})", "c0",
         "c0"},
        {R"({"negotiateVersion":1,"connectionToken":"t","availableTransports":[
            {"transport":"ServerSentEvents","transferFormats":["Text"]},
            {"transport":"WebSockets","transferFormats":["Text"]}]})",
         "t", ""},
    };
    for (const auto& c : cases) {
        auto answer = ParseNegotiateAnswer(c.body);
        ASSERT_TRUE(std::holds_alternative<NegotiateEndpoint>(answer)) << c.body;
        EXPECT_EQ(std::get<NegotiateEndpoint>(answer).ConnectionToken, c.token);
        EXPECT_EQ(std::get<NegotiateEndpoint>(answer).ConnectionId, c.id);
    }
}

TEST(NegotiateAnswer, ReadsARedirectWithOrWithoutItsToken) {
    auto withToken = ParseNegotiateAnswer(R"({"url":"https://b.example/hub","accessToken":"r"})");
    ASSERT_TRUE(std::holds_alternative<NegotiateRedirect>(withToken));
    EXPECT_EQ(std::get<NegotiateRedirect>(withToken).Url, "https://b.example/hub");
    EXPECT_EQ(std::get<NegotiateRedirect>(withToken).AccessToken, std::optional<std::string>("r"));
    auto without = ParseNegotiateAnswer(R"({"url":"https://b.example/hub"})");
    ASSERT_TRUE(std::holds_alternative<NegotiateRedirect>(without));
    EXPECT_FALSE(std::get<NegotiateRedirect>(without).AccessToken.has_value());
}

TEST(NegotiateAnswer, RefusesWhatItCannotUseWithAClearError) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"not json", "The server's negotiation answer is not JSON"},
        {"[1]", "The server's negotiation answer is not a JSON object."},
        {R"({"error":"Unauthorized","url":"http://x/"})", "The server refused the negotiation: Unauthorized"},
        {R"({"negotiateVersion":1,"connectionToken":"",
            "availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})",
         "The server's negotiation answer has no connection token."},
    };
    for (const auto& c : cases) {
        try {
            ParseNegotiateAnswer(c.body);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const HubTransportException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0U) << e.what();
        }
    }
}

TEST(NegotiateAnswer, ReadsTheTransportsOfferedWithTextFramesInTheServersOrder) {
    using T = HubTransportType;
    struct Case {
        const char* transports;
        std::vector<T> usable;
        std::vector<std::string> offers;
    };
    const Case cases[] = {
        {R"([{"transport":"LongPolling","transferFormats":["Text","Binary"]},
             {"transport":"ServerSentEvents","transferFormats":["Text"]},
             {"transport":"WebSockets","transferFormats":["Text","Binary"]}])",
         {T::LongPolling, T::ServerSentEvents, T::WebSockets},
         {"LongPolling (Text, Binary)", "ServerSentEvents (Text)", "WebSockets (Text, Binary)"}},
        // Binary frames only, a name this client does not know, a malformed entry, a repeat.
        {R"([{"transport":"WebSockets","transferFormats":["Binary"]},
             {"transport":"Carrier","transferFormats":["Text"]},
             {"transport":"LongPolling"}, 7,
             {"transport":"ServerSentEvents","transferFormats":["Text"]},
             {"transport":"ServerSentEvents","transferFormats":["Text"]}])",
         {T::ServerSentEvents},
         {"WebSockets (Binary)", "Carrier (Text)", "LongPolling ()", "ServerSentEvents (Text)",
          "ServerSentEvents (Text)"}},
        // Names are case-sensitive, as servers write them.
        {R"([{"transport":"websockets","transferFormats":["Text"]}])", {}, {"websockets (Text)"}},
        {"[]", {}, {}},
        {R"({"WebSockets":["Text"]})", {}, {}},
    };
    for (const auto& c : cases) {
        const auto body =
            std::string(R"({"negotiateVersion":1,"connectionToken":"t","availableTransports":)") + c.transports + "}";
        const auto endpoint = std::get<NegotiateEndpoint>(ParseNegotiateAnswer(body));
        EXPECT_EQ(endpoint.Transports, c.usable) << c.transports;
        EXPECT_EQ(endpoint.Offers, c.offers) << c.transports;
    }
}

TEST(NegotiateTransports, TakesTheClientsOrderAmongThoseOfferedAndNotTriedYet) {
    using T = HubTransportType;
    const std::vector<T> all{T::WebSockets, T::ServerSentEvents, T::LongPolling};
    struct Case {
        std::vector<T> allowed;
        std::vector<T> offered;
        std::vector<T> tried;
        std::optional<T> next;
    };
    const Case cases[] = {
        {all, {T::LongPolling, T::ServerSentEvents, T::WebSockets}, {}, T::WebSockets},
        {all, {T::LongPolling, T::ServerSentEvents, T::WebSockets}, {T::WebSockets}, T::ServerSentEvents},
        {all, {T::LongPolling, T::WebSockets}, {T::WebSockets}, T::LongPolling},
        {all, {T::WebSockets, T::ServerSentEvents}, {T::WebSockets, T::ServerSentEvents}, std::nullopt},
        {{T::LongPolling, T::WebSockets}, {T::WebSockets, T::LongPolling}, {}, T::LongPolling},
        {{T::ServerSentEvents}, {T::WebSockets, T::LongPolling}, {}, std::nullopt},
        {{}, {T::WebSockets}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        NegotiateEndpoint endpoint{"t", "c", c.offered, {}};
        EXPECT_EQ(NextTransport(c.allowed, endpoint, c.tried), c.next)
            << "allowed " << c.allowed.size() << ", offered " << c.offered.size() << ", tried " << c.tried.size();
    }
}

TEST(NegotiateTransports, NamesWhatTheServerOfferedWhenNoneCanBeUsed) {
    using T = HubTransportType;
    auto endpoint = std::get<NegotiateEndpoint>(ParseNegotiateAnswer(
        R"({"negotiateVersion":1,"connectionToken":"t","availableTransports":[
            {"transport":"WebSockets","transferFormats":["Binary"]},
            {"transport":"LongPolling","transferFormats":["Text","Binary"]}]})"));
    EXPECT_EQ(NoUsableTransportMessage({T::WebSockets, T::ServerSentEvents}, endpoint),
              "The server offers none of the transports this client may use with text frames (WebSockets, "
              "ServerSentEvents); it offered WebSockets (Binary), LongPolling (Text, Binary).");
    EXPECT_EQ(NoUsableTransportMessage({T::WebSockets}, NegotiateEndpoint{"t", "c", {}, {}}),
              "The server offers none of the transports this client may use with text frames (WebSockets); it "
              "offered none.");
}

TEST(NegotiateUrls, KeepTheHubQueryAndEncodeTheToken) {
    EXPECT_EQ(NegotiateUrl("http://h:1/hub"), "http://h:1/hub/negotiate?negotiateVersion=1");
    EXPECT_EQ(NegotiateUrl("http://h:1/hub/?a=b"), "http://h:1/hub/negotiate?a=b&negotiateVersion=1");
    EXPECT_EQ(WebSocketUrl("https://h/hub", "a+b/c"), "wss://h/hub?id=a%2Bb%2Fc");
    EXPECT_EQ(WebSocketUrl("http://h:1/hub?a=b", "t"), "ws://h:1/hub?a=b&id=t");
    EXPECT_EQ(TransportUrl("https://h/hub", "a+b/c"), "https://h/hub?id=a%2Bb%2Fc");
    EXPECT_EQ(TransportUrl("http://h:1/hub?a=b", "t"), "http://h:1/hub?a=b&id=t");
}

TEST(NegotiateRedirect, NeverLeavesHttpsForHttp) {
    struct Case {
        const char* from;
        const char* to;
        bool acceptable;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/hub", "http://127.0.0.1:2/other", true},
        {"http://127.0.0.1:1/hub", "https://hub.example/other", true},
        {"https://hub.example/hub", "https://other.example/hub", true},
        {"https://hub.example/hub", "http://hub.example/hub", false},
        {"https://hub.example/hub", "ftp://hub.example/hub", false},
        {"http://127.0.0.1:1/hub", "not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAcceptableNegotiateRedirect(c.from, c.to), c.acceptable) << c.from << " -> " << c.to;
    }
}

TEST(NegotiateRedirect, ComparesOriginsBySchemeHostAndPort) {
    struct Case {
        const char* left;
        const char* right;
        bool same;
    };
    const Case cases[] = {
        {"https://Hub.Example/hub", "https://hub.example:443/other?x=1", true},
        {"http://127.0.0.1:1/hub", "http://127.0.0.1:2/hub", false},
        {"http://hub.example/hub", "https://hub.example/hub", false},
        {"https://hub.example/hub", "https://evil.example/hub", false},
        {"http://127.0.0.1:1/hub", "not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSameOrigin(c.left, c.right), c.same) << c.left << " vs " << c.right;
    }
}

}  // namespace
}  // namespace Platform::SignalR
