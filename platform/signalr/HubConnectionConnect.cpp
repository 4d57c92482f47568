// HubConnection's connecting step: the access token, the negotiation (following redirects), the
// WebSocket and the hub handshake under its time-out. Runs in the caller's coroutine; touches no
// shared state of the connection.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/WithCancel.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/signalr/Negotiation.hpp"

#include <fmt/format.h>

#include <variant>

namespace Platform::SignalR {

using namespace Detail;

namespace {

const std::string* StringMember(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.Find(name);
    return member != nullptr && member->IsString() ? &member->AsString() : nullptr;
}

} // namespace

asio::awaitable<Negotiation> HubConnection::Impl::NegotiateAsync(std::optional<std::string> accessToken, CancelToken token) {
    auto url = options.Url;
    auto tokenOrigin = options.Url;
    for (int redirects = 0;; ++redirects) {
        if (redirects > MaxNegotiateRedirects) {
            throw HubTransportException("The negotiation was redirected too many times.");
        }
        Http::HttpRequest request;
        request.Method = "POST";
        request.Url = NegotiateUrl(url);
        request.Content = Http::HttpContent::Text("");
        if (accessToken) {
            request.Headers.Set("Authorization", "Bearer " + *accessToken);
        }
        auto self = shared_from_this();
        // An abandoned request would hold its socket until the HTTP client's own time-out. It is
        // ended only once the wait has given up, so the wait's own outcome (a time-out, a stop)
        // is what the caller sees rather than the failure that ending it causes.
        CancelSource abandon;
        auto send = [self, request, ended = abandon.Token()]() mutable {
            return self->http.SendAsync(std::move(request), ended);
        };
        std::optional<Http::HttpResponse> answered;
        try {
            answered = co_await AwaitAbandonableAsync<Http::HttpResponse>(
                executor, token, "The negotiation with the server failed: ", std::move(send));
        } catch (...) {
            abandon.Cancel();
            throw;
        }
        auto& response = *answered;
        if (!response.IsSuccessStatusCode()) {
            throw HubTransportException(fmt::format("The server answered the negotiation with status {}.",
                                                    response.StatusCode));
        }
        auto answer = ParseNegotiateAnswer(response.Body);
        if (auto* redirect = std::get_if<NegotiateRedirect>(&answer)) {
            if (!IsAcceptableNegotiateRedirect(url, redirect->Url)) {
                throw HubTransportException(
                    "The negotiation redirected to a URL that is not http or https, or from https to http.");
            }
            // The profile's token belongs to its origin: another origin gets only the token the
            // redirect itself gives, or none.
            if (redirect->AccessToken) {
                accessToken = std::move(redirect->AccessToken);
                tokenOrigin = redirect->Url;
            } else if (accessToken && !IsSameOrigin(tokenOrigin, redirect->Url)) {
                accessToken.reset();
            }
            url = std::move(redirect->Url);
            continue;
        }
        auto& endpoint = std::get<NegotiateEndpoint>(answer);
        co_return Negotiation{WebSocketUrl(url, endpoint.ConnectionToken), std::move(accessToken),
                              std::move(endpoint.ConnectionId)};
    }
}

asio::awaitable<std::shared_ptr<Session>> HubConnection::Impl::ConnectOnceAsync(CancelToken token) {
    token.ThrowIfCancellationRequested();
    std::optional<std::string> accessToken;
    if (options.AccessToken) {
        auto provide = options.AccessToken();
        accessToken = co_await std::move(provide);
    }
    std::optional<Negotiation> negotiation;
    try {
        negotiation = co_await Async::WithTimeoutAsync(
            [&](CancelToken bounded) { return NegotiateAsync(std::move(accessToken), bounded); },
            options.NegotiateTimeout, clock, token);
    } catch (const Async::TimeoutException&) {
        throw HubTransportException(fmt::format("The server did not answer the negotiation within {} s.",
                                                Seconds(options.NegotiateTimeout)));
    }

    Http::WebSocketOptions socketOptions;
    if (negotiation->AccessToken) {
        socketOptions.Headers.Set("Authorization", "Bearer " + *negotiation->AccessToken);
    }
    socketOptions.ConnectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.HandshakeTimeout);
    socketOptions.MaxMessageBytes = options.MaxMessageBytes;
    socketOptions.Proxy = options.Proxy;
    socketOptions.Clock = &clock;
    auto socket = std::make_shared<Http::WebSocketClient>(executor, std::move(socketOptions));
    auto connect = [socket, url = negotiation->SocketUrl]() { return socket->ConnectAsync(url); };
    {
        // A cancelled wait also drops the half-open socket, so its connect ends soon.
        auto abortOnCancel = token.Register([socket] { socket->Abort(); });
        co_await AwaitAbandonableAsync<void>(executor, token, "The WebSocket connection to the hub failed: ",
                                             std::move(connect));
    }

    auto session = std::make_shared<Session>(socket, options.MaxMessageBytes);
    session->ConnectionId = negotiation->ConnectionId;
    auto deadline = CancelSource::CreateLinked({token});
    deadline.CancelAfter(options.HandshakeTimeout, clock);
    auto abort = deadline.Token().Register([socket] { socket->Abort(); });
    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        auto request = FormatHandshakeRequest();
        co_await socket->SendTextAsync(std::move(request));
        while (!answer) {
            auto message = co_await socket->ReceiveAsync();
            if (message.Type == Http::WebSocketMessageType::Close) {
                throw HubTransportException("The server closed the connection during the handshake.");
            }
            session->Splitter.Append(message.Data);
            answer = session->Splitter.Next();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    abort.Reset();
    if (failure) {
        socket->Abort();
        token.ThrowIfCancellationRequested();
        if (deadline.IsCancellationRequested()) {
            throw HubTransportException(fmt::format("The server did not answer the handshake within {} s.",
                                                    Seconds(options.HandshakeTimeout)));
        }
        std::rethrow_exception(failure);
    }
    try {
        const auto node = Json::JsonNode::Parse(*answer);
        if (!node.IsObject()) {
            throw HubTransportException("The handshake answer is not a JSON object.");
        }
        if (const auto* error = StringMember(node, "error")) {
            throw HubTransportException(fmt::format("The server refused the handshake: {}", *error));
        }
    } catch (...) {
        socket->Abort();
        throw;
    }
    co_return session;
}

} // namespace Platform::SignalR
