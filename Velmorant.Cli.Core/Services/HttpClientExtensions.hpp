// The core services' HTTP toward the server: the URL guard, login-provider discovery, clients that
// carry the stored bearer token, and requests retried for a bounded time on transport failures.
// Stateless and safe from any thread; the discovered provider is kept by the token store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpClient.hpp"

namespace Velmorant::Cli::Core {

namespace Auth {
class TokenStore;
}

// A server URL without an http or https scheme. Library code raises it instead of ending the
// process; the program's boundary prints what() on standard error and, after a normal shutdown,
// exits with ExitCode.
class MissingUrlSchemeException : public std::runtime_error {
public:
    static constexpr int ExitCode = 2;
    MissingUrlSchemeException()
        : std::runtime_error("server_url is missing a scheme. Run: velmorant config set server_url https://<host>") {}
};

class HttpClientExtensions {
public:
    HttpClientExtensions() = delete;

    // True for an absolute URI with a host whose scheme is http or https in any letter case.
    static bool IsAcceptableUrl(std::optional<std::string_view> url);

    // Returns when IsAcceptableUrl holds; throws MissingUrlSchemeException otherwise.
    static void EnsureAbsolute(std::optional<std::string_view> url);

    static constexpr auto DefaultRetryWindow = std::chrono::seconds(30);
    static constexpr auto FirstRetryDelay = std::chrono::milliseconds(250);
    static constexpr auto MaxRetryDelay = std::chrono::seconds(4);

    // A fresh client (no base address, default time-out) that carries "Authorization: Bearer
    // <token>" when the server's provider is not "None" and credentials for that server exist in
    // `tokens`; otherwise it carries none, and a line on standard error says why. The base URL
    // (given, else the store's server) serves discovery and the choice of credentials only:
    // requests need absolute URLs, and the token belongs to that URL's origin alone. Throws
    // MissingUrlSchemeException, and what TokenStore raises. `clock` measures the client's time-out
    // and must outlive it.
    static boost::asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> CreateAuthenticatedClientAsync(
        const Auth::TokenStore& tokens, std::optional<std::string> baseUrl, Platform::Async::IClock& clock,
        Platform::Async::CancelToken token = {});

    // The server's login provider from "<base>/auth/config", asked once per token store (the
    // daemon's one store makes it once per run): the first success is kept in `tokens` for every
    // later call, whatever its base URL. A failed discovery is not kept; it answers the provider
    // of the credentials stored in `tokens`, else "None".
    static boost::asio::awaitable<std::string> DiscoverProviderAsync(const Auth::TokenStore& tokens,
                                                                     std::string baseUrl,
                                                                     Platform::Async::IClock& clock,
                                                                     Platform::Async::CancelToken token = {});

    // One request per attempt, retried after a transport failure (HttpRequestException) while
    // the window has not passed and the token has not fired: 250 ms, doubling, at most 4 s apart.
    // Any answer is returned whatever its status. Throws MissingUrlSchemeException before sending.
    static boost::asio::awaitable<Platform::Http::HttpResponse> PostWithRetryAsync(
        Platform::Http::HttpClient& client, std::string url, Platform::Http::HttpContent body,
        std::optional<Platform::Async::IClock::Duration> window, Platform::Async::IClock& clock,
        Platform::Async::CancelToken token = {});
    static boost::asio::awaitable<Platform::Http::HttpResponse> GetWithRetryAsync(
        Platform::Http::HttpClient& client, std::string url, std::optional<Platform::Async::IClock::Duration> window,
        Platform::Async::IClock& clock, Platform::Async::CancelToken token = {});

    using Attempt = std::function<boost::asio::awaitable<Platform::Http::HttpResponse>()>;
    static boost::asio::awaitable<Platform::Http::HttpResponse> SendWithRetryAsync(
        Attempt attempt, Platform::Async::IClock::Duration window, Platform::Async::IClock& clock,
        Platform::Async::CancelToken token);
};

}  // namespace Velmorant::Cli::Core
