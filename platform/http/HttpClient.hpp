// An HTTP/1.1 client for http and https URLs: verified TLS, proxies from the environment,
// redirects, a whole-request time-out, cancellation, keep-alive reuse per origin.
// Thread-safe: requests may run concurrently from any thread; settings are guarded by a lock.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpHeaders.hpp"
#include "platform/http/ProxySettings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Http {
namespace asio = boost::asio;

using namespace std::chrono_literals;

// The platform's one default: a whole request, redirects and body included, ends after 100 s.
constexpr std::chrono::milliseconds DefaultTimeout = 100s;

struct HttpClientOptions {
    // Zero or less: no time-out.
    std::chrono::milliseconds Timeout = DefaultTimeout;
    bool AllowAutoRedirect = true;
    int MaxAutomaticRedirections = 50;
    // A larger answer fails as a transport error instead of exhausting memory.
    std::size_t MaxResponseContentBytes = std::size_t{1} << 30;
    // None: read HTTP_PROXY, HTTPS_PROXY and NO_PROXY when the client is made.
    std::optional<ProxySettings> Proxy;
    // An idle kept-alive connection older than this is not reused.
    std::chrono::milliseconds PooledConnectionIdleTimeout = 60s;
};

struct HttpContent {
    std::string Body;
    std::string ContentType;

    static HttpContent Json(std::string json) { return {std::move(json), "application/json; charset=utf-8"}; }
    static HttpContent Text(std::string text) { return {std::move(text), "text/plain; charset=utf-8"}; }
    // Names and values encoded with the unreserved set, in the given order.
    static HttpContent Form(const std::vector<std::pair<std::string, std::string>>& fields);
};

struct HttpResponse;

// Receives a streamed answer: once with its head (status, reason, headers, URL; no body) and an
// empty piece as soon as the head has arrived, then once per piece of the body, in order. Each
// call is awaited before the next piece is read, so a slow sink slows the transfer, not memory.
using BodySink = std::function<asio::awaitable<void>(const HttpResponse& head, std::string_view piece)>;

struct HttpRequest {
    std::string Method = "GET";
    // Absolute, or relative to the client's base address.
    std::string Url;
    HttpHeaders Headers;
    std::optional<HttpContent> Content;
    // When set, the final answer's body goes to the sink instead of HttpResponse::Body, still
    // bounded by MaxResponseContentBytes. Redirects that are followed are read as usual, and so is
    // the body of a redirect that cannot be followed.
    BodySink StreamBody{};
};

struct HttpResponse {
    int StatusCode = 0;
    std::string ReasonPhrase;
    HttpHeaders Headers;
    std::string Body;
    // The URL that answered, after redirects.
    std::string Url;

    [[nodiscard]] bool IsSuccessStatusCode() const { return StatusCode >= 200 && StatusCode <= 299; }
    // Throws HttpStatusException (status, reason and body) unless the status is 200 to 299.
    const HttpResponse& EnsureSuccessStatusCode() const;
};

class HttpClient {
public:
    // `clock` measures the time-out and must outlive the client.
    HttpClient(asio::any_io_executor executor, Async::IClock& clock, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Relative request URLs are resolved against it as a browser resolves a link.
    void SetBaseAddress(std::string absoluteUrl);
    [[nodiscard]] std::string BaseAddress() const;

    // Sent with every request unless the request sets the same header.
    void SetDefaultHeader(std::string_view name, std::string_view value);
    void RemoveDefaultHeader(std::string_view name);
    [[nodiscard]] HttpHeaders DefaultHeaders() const;

    // Completes when the whole answer is read, whatever its status. Throws HttpRequestException,
    // HttpTimeoutException, Async::OperationCancelledException (when `cancel` fires), and
    // std::invalid_argument for a URL that is not http or https.
    asio::awaitable<HttpResponse> SendAsync(HttpRequest request,
                                            Async::CancelToken cancel = Async::CancelToken::None());
    asio::awaitable<HttpResponse> GetAsync(std::string url, Async::CancelToken cancel = Async::CancelToken::None());
    asio::awaitable<HttpResponse> PostAsync(std::string url, HttpContent content,
                                            Async::CancelToken cancel = Async::CancelToken::None());

    // Idle kept-alive connections now held (for tests and diagnostics).
    [[nodiscard]] std::size_t IdleConnectionCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Platform::Http
