// HubConnection's connecting step: the access token, the negotiation (following redirects), a
// transport (falling back to the next allowed one) and the hub handshake under its time-out. Runs in
// the caller's coroutine; touches no shared state of the connection.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/WithCancel.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/signalr/HubLog.hpp"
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

}  // namespace

asio::awaitable<Negotiation> HubConnection::Impl::NegotiateAsync(std::optional<std::string> accessToken,
                                                                 CancelToken token) {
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
            throw HubTransportException(
                fmt::format("The server answered the negotiation with status {}.", response.StatusCode));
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
        co_return Negotiation{std::move(url), std::move(accessToken), std::move(endpoint)};
    }
}

asio::awaitable<Negotiation> HubConnection::Impl::NegotiateWithinAsync(std::optional<std::string> accessToken,
                                                                       CancelToken token) {
    co_return co_await Async::WithTimeoutAsync(
        [&](CancelToken bounded) { return NegotiateAsync(std::move(accessToken), bounded); }, options.NegotiateTimeout,
        clock,
        [&] {
            return HubTransportTimeoutException(fmt::format("The server did not answer the negotiation within {} s.",
                                                            Seconds(options.NegotiateTimeout)));
        },
        token);
}

namespace {

std::string StartFailurePrefix(HubTransportType type) {
    switch (type) {
        case HubTransportType::WebSockets:
            return "The WebSocket connection to the hub failed: ";
        case HubTransportType::ServerSentEvents:
            return "The event stream from the hub did not open: ";
        case HubTransportType::LongPolling:
            return "The first poll of the hub failed: ";
    }
    return "The transport failed to start: ";
}

std::shared_ptr<IHubTransport> MakeTransport(HubTransportType type, HubTransportSettings settings,
                                             Async::IClock& clock) {
    switch (type) {
        case HubTransportType::WebSockets:
            return MakeWebSocketTransport(std::move(settings), clock);
        case HubTransportType::ServerSentEvents:
            return MakeServerSentEventsTransport(std::move(settings), clock);
        case HubTransportType::LongPolling:
            return MakeLongPollingTransport(std::move(settings), clock);
    }
    throw HubTransportException(fmt::format("This client has no {} transport.", HubTransportName(type)));
}

}  // namespace

asio::awaitable<std::shared_ptr<Session>> HubConnection::Impl::ConnectOnceAsync(CancelToken token) {
    token.ThrowIfCancellationRequested();
    std::optional<std::string> providedToken;
    if (options.AccessToken) {
        auto provide = options.AccessToken();
        providedToken = co_await std::move(provide);
    }
    auto negotiation = co_await NegotiateWithinAsync(providedToken, token);
    std::vector<HubTransportType> tried;
    std::vector<std::string> failures;
    for (;;) {
        const auto type = NextTransport(options.Transports, negotiation.Endpoint, tried);
        if (!type) {
            if (failures.empty()) {
                throw HubTransportException(NoUsableTransportMessage(options.Transports, negotiation.Endpoint));
            }
            // One failure reads as it stands; several name each transport's.
            std::string text = failures.size() == 1 ? failures.front() : "No transport could start:";
            for (std::size_t i = 0; failures.size() > 1 && i < failures.size(); ++i) {
                text += fmt::format(" {}: {}", HubTransportName(tried[i]), failures[i]);
            }
            throw HubTransportException(text);
        }
        HubTransportSettings settings;
        settings.Executor = executor;
        settings.AccessToken = negotiation.AccessToken;
        settings.Proxy = options.Proxy;
        settings.StartTimeout = options.HandshakeTimeout;
        settings.MaxMessageBytes = options.MaxMessageBytes;
        settings.LongPollTimeout = options.LongPollTimeout;
        settings.Logger = options.Logger;
        auto transport = MakeTransport(*type, std::move(settings), clock);
        auto start = [transport, url = negotiation.Url, id = negotiation.Endpoint.ConnectionToken]() {
            return transport->StartAsync(url, id);
        };
        std::exception_ptr startFailure;
        try {
            // A cancelled wait also drops the half-open transport, so its start ends soon.
            auto abortOnCancel = token.Register([transport] { transport->Abort(); });
            co_await AwaitAbandonableAsync<void>(executor, token, StartFailurePrefix(*type), std::move(start));
        } catch (...) {
            startFailure = std::current_exception();
        }
        if (!startFailure) {
            co_return co_await HandshakeAsync(std::move(transport), negotiation.Endpoint.ConnectionId, token);
        }
        transport->Abort();
        token.ThrowIfCancellationRequested();
        tried.push_back(*type);
        failures.push_back(Describe(startFailure));
        HubLog::LogTransportFailed(options.Logger, HubTransportName(*type), failures.back());
        // The connection token was spent on the failed start: the next transport needs its own.
        if (NextTransport(options.Transports, negotiation.Endpoint, tried)) {
            negotiation = co_await NegotiateWithinAsync(providedToken, token);
        }
    }
}

asio::awaitable<std::shared_ptr<Session>> HubConnection::Impl::HandshakeAsync(std::shared_ptr<IHubTransport> transport,
                                                                              std::string connectionId,
                                                                              CancelToken token) {
    auto session = std::make_shared<Session>(transport, options.MaxMessageBytes);
    session->ConnectionId = std::move(connectionId);
    auto deadline = CancelSource::CreateLinked({token});
    deadline.CancelAfter(options.HandshakeTimeout, clock);
    auto abort = deadline.Token().Register([transport] { transport->Abort(); });
    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        auto request = FormatHandshakeRequest();
        co_await transport->SendAsync(std::move(request));
        while (!answer) {
            auto text = co_await transport->ReceiveAsync();
            if (!text) {
                throw HubTransportException("The server closed the connection during the handshake.");
            }
            session->Splitter.Append(*text);
            answer = session->Splitter.Next();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    abort.Reset();
    if (failure) {
        transport->Abort();
        token.ThrowIfCancellationRequested();
        if (deadline.IsCancellationRequested()) {
            throw HubTransportTimeoutException(
                fmt::format("The server did not answer the handshake within {} s.", Seconds(options.HandshakeTimeout)));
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
        transport->Abort();
        throw;
    }
    co_return session;
}

}  // namespace Platform::SignalR
