// URL guard over Boost.URL's RFC 3986 parser, discovery, authenticated clients and the bounded
// retry. Nothing here outlives a call; the discovered provider is kept by the token store.
#include "platform/process/CurrentProcess.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/async/Backoff.hpp"
#include "platform/async/Retry.hpp"
#include "platform/async/Delay.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Core {

namespace {

namespace asio = boost::asio;
using Auth::TokenStore;
using Platform::Http::HttpClient;
using Platform::Http::HttpRequest;
using Platform::Http::HttpResponse;

constexpr std::string_view NoAuthentication = "None";

void WriteLineToStandardError(std::string_view text) { Platform::Process::WriteStandardErrorLine(text); }

std::string BaseUrlOr(const TokenStore& tokens, std::optional<std::string> given) {
    if (given) return *given;
    return tokens.DefaultServerUrl();
}

asio::awaitable<std::string> StoredProviderOrNoneAsync(const TokenStore& tokens) {
    const auto stored = co_await tokens.LoadAsync();
    if (stored && stored->Provider) co_return *stored->Provider;
    co_return std::string(NoAuthentication);
}

}  // namespace

bool HttpClientExtensions::IsAcceptableUrl(std::optional<std::string_view> url) {
    if (!url.has_value()) {
        return false;
    }
    const auto parsed = boost::urls::parse_uri(*url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return false;
    }
    const auto scheme = parsed->scheme();
    return Platform::Text::EqualsIgnoreCase(scheme, "http") || Platform::Text::EqualsIgnoreCase(scheme, "https");
}

void HttpClientExtensions::EnsureAbsolute(std::optional<std::string_view> url) {
    if (!IsAcceptableUrl(url)) {
        throw MissingUrlSchemeException();
    }
}

}  // namespace Velmorant::Cli::Core

namespace Velmorant::Cli::Core {

asio::awaitable<std::string> HttpClientExtensions::DiscoverProviderAsync(const TokenStore& tokens, std::string baseUrl,
                                                                         Platform::Async::IClock& clock,
                                                                         Platform::Async::CancelToken token) {
    if (auto kept = tokens.TryGetDiscoveredProvider()) co_return *kept;
    EnsureAbsolute(baseUrl);
    bool failed = false;
    std::string provider;
    try {
        const auto executor = co_await asio::this_coro::executor;
        HttpClient client(executor, clock);
        HttpRequest request;
        request.Url = baseUrl + "/auth/config";
        const HttpResponse response = co_await client.SendAsync(std::move(request), token);
        if (response.IsSuccessStatusCode()) {
            const auto answer = ContractFor<Ref<Auth::AuthDiscoveryResponse>>().DeserializeHttpBody(response.Body);
            provider = answer && answer->Provider ? *answer->Provider : std::string(NoAuthentication);
        } else {
            failed = true;
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) co_return co_await StoredProviderOrNoneAsync(tokens);
    tokens.KeepDiscoveredProvider(provider);
    co_return provider;
}

asio::awaitable<std::unique_ptr<HttpClient>> HttpClientExtensions::CreateAuthenticatedClientAsync(
    const TokenStore& store, std::optional<std::string> baseUrl, Platform::Async::IClock& clock,
    Platform::Async::CancelToken token) {
    const auto executor = co_await asio::this_coro::executor;
    auto client = std::make_unique<HttpClient>(executor, clock);
    const std::string base = BaseUrlOr(store, std::move(baseUrl));
    const std::string provider = co_await DiscoverProviderAsync(store, base, clock, token);
    if (provider == NoAuthentication) co_return client;

    const auto tokens = co_await store.GetValidTokensForServerAsync(base);
    if (tokens && tokens->AccessToken) {
        client->SetDefaultHeader("Authorization", "Bearer " + *tokens->AccessToken);
        co_return client;
    }
    const auto stored = co_await store.LoadForServerAsync(base);
    WriteLineToStandardError(stored ? "Authentication token has expired. Run 'velmorant login' to re-authenticate."
                                    : "Not authenticated. Run 'velmorant login' to authenticate.");
    co_return client;
}

asio::awaitable<HttpResponse> HttpClientExtensions::PostWithRetryAsync(
    HttpClient& client, std::string url, Platform::Http::HttpContent body,
    std::optional<Platform::Async::IClock::Duration> window, Platform::Async::IClock& clock,
    Platform::Async::CancelToken token) {
    EnsureAbsolute(url);
    Attempt attempt = [&client, url, body, token]() -> asio::awaitable<HttpResponse> {
        HttpRequest request;
        request.Method = "POST";
        request.Url = url;
        request.Content = body;
        co_return co_await client.SendAsync(std::move(request), token);
    };
    const auto limit = window.value_or(DefaultRetryWindow);
    co_return co_await SendWithRetryAsync(std::move(attempt), limit, clock, token);
}

asio::awaitable<HttpResponse> HttpClientExtensions::GetWithRetryAsync(
    HttpClient& client, std::string url, std::optional<Platform::Async::IClock::Duration> window,
    Platform::Async::IClock& clock, Platform::Async::CancelToken token) {
    EnsureAbsolute(url);
    Attempt attempt = [&client, url, token]() -> asio::awaitable<HttpResponse> {
        HttpRequest request;
        request.Url = url;
        co_return co_await client.SendAsync(std::move(request), token);
    };
    const auto limit = window.value_or(DefaultRetryWindow);
    co_return co_await SendWithRetryAsync(std::move(attempt), limit, clock, token);
}

asio::awaitable<HttpResponse> HttpClientExtensions::SendWithRetryAsync(Attempt attempt,
                                                                       Platform::Async::IClock::Duration window,
                                                                       Platform::Async::IClock& clock,
                                                                       Platform::Async::CancelToken token) {
    const auto started = clock.Now();
    auto retryable = [&](std::exception_ptr error, Platform::Async::Backoff::Duration,
                         std::size_t) -> asio::awaitable<void> {
        try {
            std::rethrow_exception(error);
        } catch (const Platform::Http::HttpRequestException&) {
            if (token.IsCancellationRequested() || clock.Now() - started >= window) throw;
        }
        co_return;
    };
    co_return co_await Platform::Async::RetryAsync(Platform::Async::Backoff::Doubling(FirstRetryDelay, MaxRetryDelay),
                                                   std::move(attempt), std::move(retryable), clock, token);
}

}  // namespace Velmorant::Cli::Core
