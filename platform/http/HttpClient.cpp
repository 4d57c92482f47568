// The HTTP client: requests, redirects and the per-origin connection pool. The only place
// where Beast's HTTP templates meet the client stream (a heavy translation unit).
// The pool and the settings sit behind one mutex; each request runs on its own strand.
#include "platform/http/HttpClient.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/http/detail/Connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>
#include <map>
#include <mutex>

namespace Platform::Http {
namespace beast = boost::beast;
namespace http = beast::http;
using Detail::Connection;
using Detail::OperationGuard;

namespace {

constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t MaxResponseHeaderBytes = 64 * 1024;
// The piece a streamed body is handed over in.
constexpr std::size_t StreamPieceBytes = 64 * 1024;

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures that mean a kept-alive connection was closed by the server while idle.
bool IsStaleConnectionError(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == http::error::end_of_stream || ec == asio::error::connection_aborted;
}

}  // namespace

HttpContent HttpContent::Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    return {EncodeForm(fields), "application/x-www-form-urlencoded"};
}

const HttpResponse& HttpResponse::EnsureSuccessStatusCode() const {
    if (!IsSuccessStatusCode()) {
        throw HttpStatusException(StatusCode, ReasonPhrase, Body);
    }
    return *this;
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::any_io_executor ex, Async::IClock& clk, HttpClientOptions opts)
        : executor(std::move(ex)),
          options(std::move(opts)),
          proxy(options.Proxy ? *options.Proxy : ProxySettings::FromEnvironment()),
          clock(clk) {}

    asio::any_io_executor executor;
    const HttpClientOptions options;
    const ProxySettings proxy;
    Async::IClock& clock;

    mutable std::mutex mutex;
    std::string baseAddress;
    HttpHeaders defaultHeaders;
    std::shared_ptr<asio::ssl::context> tls;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    std::uint64_t lastIdleSerial = 0;

    std::shared_ptr<asio::ssl::context> Tls() {
        std::lock_guard lock(mutex);
        if (!tls) {
            tls = Detail::MakeClientTlsContext();
        }
        return tls;
    }

    void PruneLocked(Async::IClock::TimePoint now) {
        for (auto it = idle.begin(); it != idle.end();) {
            std::erase_if(it->second, [&](const auto& c) {
                return !c->Stream.IsOpen() || now - c->IdleSince > options.PooledConnectionIdleTimeout;
            });
            it = it->second.empty() ? idle.erase(it) : std::next(it);
        }
    }

    std::unique_ptr<Connection> TakeIdle(const std::string& key) {
        std::lock_guard lock(mutex);
        PruneLocked(clock.Now());
        auto it = idle.find(key);
        while (it != idle.end() && !it->second.empty()) {
            auto connection = std::move(it->second.back());
            it->second.pop_back();
            connection->Stream.CancelIdleWait();
            // Its close may not have been noticed yet; a request on it would fail for nothing.
            if (!connection->Stream.PeerClosedOrSpoke()) {
                return connection;
            }
        }
        return nullptr;
    }

    void ReturnIdle(const std::string& key, std::unique_ptr<Connection> connection) {
        std::lock_guard lock(mutex);
        connection->IdleSince = clock.Now();
        connection->IdleSerial = ++lastIdleSerial;
        PruneLocked(connection->IdleSince);
        // A server closing a kept-alive connection leaves it in CLOSE_WAIT until it is closed
        // here, however long the client then stays idle. Started under the lock, so the handler
        // finds it in the pool.
        connection->Stream.WaitWhileIdle(
            [weak = weak_from_this(), key, serial = connection->IdleSerial](boost::system::error_code ec) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                if (auto self = weak.lock()) {
                    self->DropIdle(key, serial);
                }
            });
        idle[key].push_back(std::move(connection));
    }

    // The connection of that stay, if it is still in the pool.
    void DropIdle(const std::string& key, std::uint64_t serial) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end()) {
            return;
        }
        std::erase_if(it->second, [serial](const auto& c) { return c->IdleSerial == serial; });
        if (it->second.empty()) {
            idle.erase(it);
        }
    }

    asio::awaitable<HttpResponse> SendOnceAsync(const HttpUrl& url, const std::string& method,
                                                const HttpHeaders& headers, const std::optional<HttpContent>& content,
                                                const BodySink* sink, bool mayFollowRedirect, OperationGuard& guard);
    asio::awaitable<HttpResponse> SendOnStrandAsync(HttpRequest request, std::shared_ptr<OperationGuard> guard);
    asio::awaitable<HttpResponse> StreamBodyAsync(http::response_parser<http::string_body>& headParser,
                                                  beast::flat_buffer& buffer, const HttpUrl& url,
                                                  const std::string& key, std::unique_ptr<Connection> connection,
                                                  const BodySink& sink, OperationGuard& guard);
};

asio::awaitable<HttpResponse> HttpClient::Impl::StreamBodyAsync(http::response_parser<http::string_body>& headParser,
                                                                beast::flat_buffer& buffer, const HttpUrl& url,
                                                                const std::string& key,
                                                                std::unique_ptr<Connection> connection,
                                                                const BodySink& sink, OperationGuard& guard) {
    // Only the head has been read, so the parser may still change its body type. The caller's
    // abort hook still closes this connection's stream on a time-out or a cancellation.
    http::response_parser<http::buffer_body> parser(std::move(headParser));
    parser.body_limit(options.MaxResponseContentBytes);
    HttpResponse head;
    head.StatusCode = static_cast<int>(parser.get().result_int());
    head.ReasonPhrase = std::string(parser.get().reason());
    for (const auto& field : parser.get()) {
        head.Headers.Add(field.name_string(), field.value());
    }
    head.Url = url.Text;
    co_await sink(head, {});
    auto& stream = connection->Stream;
    std::vector<char> piece(StreamPieceBytes);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        // Some, not all: a whole read would hold what arrived until the piece is full, and a stream
        // that sends a little at a time (server-sent events) would reach the sink late or never.
        auto [readError, read] = co_await http::async_read_some(stream, buffer, parser, AsTuple);
        (void)read;
        if (readError == http::error::need_buffer) {
            readError = {};
        }
        if (readError) {
            guard.ThrowIfAborted();
            if (readError == http::error::body_limit) {
                throw HttpRequestException(fmt::format("The response from {} exceeds the limit of {} bytes.",
                                                       url.Origin(), options.MaxResponseContentBytes));
            }
            throw HttpRequestException(
                fmt::format("Error while reading the response from {}: {}", url.Origin(), readError.message()));
        }
        const std::size_t got = piece.size() - parser.get().body().size;
        if (got > 0) {
            co_await sink(head, std::string_view(piece.data(), got));
        }
    }
    if (parser.get().keep_alive() && buffer.size() == 0 && stream.IsOpen()) {
        ReturnIdle(key, std::move(connection));
    }
    co_return head;
}

asio::awaitable<HttpResponse> HttpClient::Impl::SendOnceAsync(const HttpUrl& url, const std::string& method,
                                                              const HttpHeaders& headers,
                                                              const std::optional<HttpContent>& content,
                                                              const BodySink* sink, bool mayFollowRedirect,
                                                              OperationGuard& guard) {
    const auto viaProxy = proxy.ProxyFor(url);
    const auto key =
        viaProxy ? fmt::format("{} via {}:{}", url.Origin(), viaProxy->Host, viaProxy->Port) : url.Origin();

    http::request<http::string_body> request;
    request.method_string(method);
    // A plain request through a proxy names the whole URL; a tunnel or a direct one the path.
    request.target(viaProxy && !url.IsSecure() ? url.Scheme + "://" + url.HostHeader + url.Target : url.Target);
    request.version(11);
    request.set(http::field::host, url.HostHeader);
    for (const auto& [name, value] : headers.Fields()) {
        request.insert(name, value);
    }
    if (viaProxy && !url.IsSecure() && !viaProxy->Authorization.empty()) {
        request.set(http::field::proxy_authorization, viaProxy->Authorization);
    }
    if (content) {
        request.set(http::field::content_type, content->ContentType);
        request.body() = content->Body;
    }
    if (content || method == "POST" || method == "PUT") {
        request.prepare_payload();
    }

    for (int attempt = 0;; ++attempt) {
        auto connection = TakeIdle(key);
        const bool reused = connection != nullptr;
        if (!connection) {
            std::shared_ptr<asio::ssl::context> tlsContext = url.IsSecure() ? Tls() : nullptr;
            connection = co_await Detail::OpenConnectionAsync(url, viaProxy, false, tlsContext.get(), guard);
        }
        auto& stream = connection->Stream;
        Detail::AbortHook hook(guard, [&stream] { stream.Close(); });
        // A reused connection that the server closed while idle fails before any answer: one
        // more attempt on a fresh connection is safe then.
        const bool mayRetry = reused && attempt == 0;

        auto [writeError, written] = co_await http::async_write(stream, request, AsTuple);
        (void)written;
        if (writeError) {
            guard.ThrowIfAborted();
            if (mayRetry && IsStaleConnectionError(writeError)) {
                continue;
            }
            throw HttpRequestException(
                fmt::format("Error while sending the request to {}: {}", url.Origin(), writeError.message()));
        }

        beast::flat_buffer buffer;
        std::optional<http::response_parser<http::string_body>> parser;
        bool retry = false;
        for (;;) {
            parser.emplace();
            parser->body_limit(options.MaxResponseContentBytes);
            parser->header_limit(MaxResponseHeaderBytes);
            if (method == "HEAD") {
                parser->skip(true);
            }
            // A streamed answer reads its head alone first: whether the body goes to the sink
            // depends on the status.
            boost::system::error_code readError;
            if (sink) {
                auto [headError, read] = co_await http::async_read_header(stream, buffer, *parser, AsTuple);
                (void)read;
                readError = headError;
            } else {
                auto [wholeError, read] = co_await http::async_read(stream, buffer, *parser, AsTuple);
                (void)read;
                readError = wholeError;
            }
            if (readError) {
                guard.ThrowIfAborted();
                if (mayRetry && !parser->got_some() && buffer.size() == 0 && IsStaleConnectionError(readError)) {
                    retry = true;
                    break;
                }
                if (readError == http::error::body_limit) {
                    throw HttpRequestException(fmt::format("The response from {} exceeds the limit of {} bytes.",
                                                           url.Origin(), options.MaxResponseContentBytes));
                }
                throw HttpRequestException(
                    fmt::format("Error while reading the response from {}: {}", url.Origin(), readError.message()));
            }
            const int status = parser->get().result_int();
            // Interim answers (100 Continue and the like) precede the real one.
            if (status >= 100 && status < 200 && status != 101) {
                continue;
            }
            break;
        }
        if (retry) {
            continue;
        }

        if (sink) {
            const auto& head = parser->get();
            const bool followed = mayFollowRedirect && IsRedirect(static_cast<int>(head.result_int())) &&
                                  head.find(http::field::location) != head.end();
            if (!followed) {
                co_return co_await StreamBodyAsync(*parser, buffer, url, key, std::move(connection), *sink, guard);
            }
            if (!parser->is_done()) {
                auto [bodyError, read] = co_await http::async_read(stream, buffer, *parser, AsTuple);
                (void)read;
                if (bodyError) {
                    guard.ThrowIfAborted();
                    throw HttpRequestException(
                        fmt::format("Error while reading the response from {}: {}", url.Origin(), bodyError.message()));
                }
            }
        }

        auto message = parser->release();
        HttpResponse response;
        response.StatusCode = static_cast<int>(message.result_int());
        response.ReasonPhrase = std::string(message.reason());
        for (const auto& field : message) {
            response.Headers.Add(field.name_string(), field.value());
        }
        response.Body = std::move(message.body());
        response.Url = url.Text;
        if (message.keep_alive() && buffer.size() == 0 && stream.IsOpen()) {
            ReturnIdle(key, std::move(connection));
        }
        co_return response;
    }
}

asio::awaitable<HttpResponse> HttpClient::Impl::SendOnStrandAsync(HttpRequest request,
                                                                  std::shared_ptr<OperationGuard> guard) {
    std::exception_ptr error;
    HttpResponse response;
    try {
        std::string method = request.Method;
        // The method goes on the request line as it is: only a token may stand there.
        if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' ||
                       c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
            })) {
            throw std::invalid_argument("invalid HTTP method: " + method);
        }
        HttpHeaders headers;
        std::string address;
        {
            std::lock_guard lock(mutex);
            headers = defaultHeaders;
            address = request.Url;
            if (!IsAbsoluteUrl(address)) {
                if (baseAddress.empty()) {
                    throw std::invalid_argument("The request URL must be absolute, or a base address must be set: " +
                                                request.Url);
                }
                address = ResolveUrl(baseAddress, address);
            }
        }
        for (const auto& [name, value] : request.Headers.Fields()) {
            headers.Remove(name);
        }
        for (const auto& [name, value] : request.Headers.Fields()) {
            headers.Add(name, value);
        }
        auto content = std::move(request.Content);
        for (int redirects = 0;; ++redirects) {
            const auto url = HttpUrl::Parse(address);
            if (url.Scheme != "http" && url.Scheme != "https") {
                throw std::invalid_argument("Only http and https URLs can be requested: " + address);
            }
            const bool mayFollow = options.AllowAutoRedirect && redirects < options.MaxAutomaticRedirections;
            response = co_await SendOnceAsync(url, method, headers, content,
                                              request.StreamBody ? &request.StreamBody : nullptr, mayFollow, *guard);
            const auto location = response.Headers.TryGet("Location");
            if (!options.AllowAutoRedirect || !IsRedirect(response.StatusCode) || !location ||
                redirects >= options.MaxAutomaticRedirections) {
                break;
            }
            std::optional<HttpUrl> next;
            try {
                next = HttpUrl::Parse(ResolveUrl(url.Text, *location));
            } catch (const std::invalid_argument&) {
                break;  // a Location we cannot follow is handed to the caller as it is
            }
            if ((next->Scheme != "http" && next->Scheme != "https") || (url.IsSecure() && !next->IsSecure())) {
                break;  // never downgrade from https to http
            }
            const int status = response.StatusCode;
            if (((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "HEAD")) {
                method = "GET";
                content.reset();
                headers.Remove("Content-Type");
                headers.Remove("Content-Length");
            }
            // Credentials meant for one server are not handed to wherever it points.
            headers.Remove("Authorization");
            address = next->Text;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The awaiting coroutine's own cancellation (a racing timer, a parallel group) reaches the
    // socket operations directly; report it as a cancellation, not as a broken connection.
    if (error && !guard->Aborted()) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            error = std::make_exception_ptr(Async::OperationCancelledException());
        }
    }
    guard->Finish();
    if (error) {
        std::rethrow_exception(guard->Translate(error));
    }
    co_return response;
}

HttpClient::HttpClient(asio::any_io_executor executor, Async::IClock& clock, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), clock, std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::SetBaseAddress(std::string absoluteUrl) {
    if (!absoluteUrl.empty()) {
        auto url = HttpUrl::Parse(absoluteUrl);
        if (url.Scheme != "http" && url.Scheme != "https") {
            throw std::invalid_argument("The base address must be an http or https URL: " + absoluteUrl);
        }
    }
    std::lock_guard lock(impl_->mutex);
    impl_->baseAddress = std::move(absoluteUrl);
}

std::string HttpClient::BaseAddress() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->baseAddress;
}

void HttpClient::SetDefaultHeader(std::string_view name, std::string_view value) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultHeaders.Set(name, value);
}

void HttpClient::RemoveDefaultHeader(std::string_view name) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultHeaders.Remove(name);
}

HttpHeaders HttpClient::DefaultHeaders() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->defaultHeaders;
}

std::size_t HttpClient::IdleConnectionCount() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t count = 0;
    for (const auto& [key, list] : impl_->idle) {
        count += list.size();
    }
    return count;
}

asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request, Async::CancelToken cancel) {
    cancel.ThrowIfCancellationRequested();
    auto impl = impl_;
    auto guard = std::make_shared<OperationGuard>(asio::make_strand(impl->executor), impl->clock);
    guard->Arm(impl->options.Timeout, std::move(cancel));
    co_return co_await asio::co_spawn(guard->Strand(), impl->SendOnStrandAsync(std::move(request), guard),
                                      asio::use_awaitable);
}

asio::awaitable<HttpResponse> HttpClient::GetAsync(std::string url, Async::CancelToken cancel) {
    HttpRequest request;
    request.Url = std::move(url);
    co_return co_await SendAsync(std::move(request), std::move(cancel));
}

asio::awaitable<HttpResponse> HttpClient::PostAsync(std::string url, HttpContent content, Async::CancelToken cancel) {
    HttpRequest request;
    request.Method = "POST";
    request.Url = std::move(url);
    request.Content = std::move(content);
    co_return co_await SendAsync(std::move(request), std::move(cancel));
}

}  // namespace Platform::Http
