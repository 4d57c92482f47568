// A small HTTP/1.1 server on 127.0.0.1 for local callers: routes by method and path, refuses
// unknown routes before reading a body, limits bodies and connections, stops cleanly.
// Map routes before Start; after that the server is safe to use and stop from any thread.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpHeaders.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform::Http {
namespace asio = boost::asio;

struct HttpServerRequest {
    std::string Method;
    std::string Target;  // as sent: path and query, not decoded
    std::string Path;    // Target up to "?"
    std::string Query;   // after "?", empty when none
    HttpHeaders Headers;
    std::string Body;
};

struct HttpServerResponse {
    int StatusCode = 200;
    HttpHeaders Headers;
    std::string Body;

    static HttpServerResponse Status(int statusCode) { return HttpServerResponse{statusCode, {}, {}}; }
};

// Runs on the connection's strand; the token fires when the server stops or the connection is
// closed. An exception is logged (LogHandlerFailed) and answered 500 with an empty body.
using HttpRequestHandler = std::function<asio::awaitable<HttpServerResponse>(HttpServerRequest, Async::CancelToken)>;

struct HttpServerOptions {
    // A larger declared or received body is answered 413 and the connection closed.
    std::size_t MaxRequestBodyBytes = std::size_t{1} << 20;
    // Further connections wait in the listen queue until one ends.
    std::size_t MaxConnections = 64;
    // Connections waiting for a request's header, new ones and kept-alive ones between requests:
    // when one more begins to wait past this bound, the one that has waited longest is closed,
    // since a caller that knows a route sends its request as soon as it connects. Zero: no bound
    // of their own.
    std::size_t MaxConnectionsAwaitingHeader = 0;
    // Reading one request (headers and body), or waiting for the next on a kept-alive connection.
    std::chrono::milliseconds RequestReadTimeout = std::chrono::seconds(30);
    // When not zero: reading a request's line and header, or waiting for the next request, and the
    // body then has RequestReadTimeout from the end of its header.
    std::chrono::milliseconds HeaderReadTimeout = std::chrono::milliseconds::zero();
    // Where failures of handlers and of the server's own loops go; nowhere by default.
    Log::Logger Logger{};
};

class HttpServer {
public:
    static constexpr std::string_view LogCategory = "Platform.Http.HttpServer";
    // The method only: a route's path may hold a secret.
    static constexpr Log::LogDefinition<std::string_view> LogHandlerFailed{
        "LogHandlerFailed", Log::LogLevel::Error, "The handler of a {Method} request failed; answered 500"};
    static constexpr Log::LogDefinition<> LogConnectionFailed{
        "LogConnectionFailed", Log::LogLevel::Error, "A connection of the local HTTP server ended with an error"};
    static constexpr Log::LogDefinition<> LogAcceptLoopFailed{"LogAcceptLoopFailed", Log::LogLevel::Error,
                                                              "The local HTTP server stopped accepting after an error"};
    static constexpr Log::LogDefinition<> LogWatchdogFailed{"LogWatchdogFailed", Log::LogLevel::Error,
                                                            "The local HTTP server's read time-out watchdog failed"};

    // `clock` measures the read time-outs and must outlive the server.
    HttpServer(asio::any_io_executor executor, Async::IClock& clock, HttpServerOptions options = {});
    // Closes the listener and every connection if StopAsync was not awaited.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The method and the path must match exactly (case-sensitive).
    void MapExact(std::string method, std::string path, HttpRequestHandler handler);
    // The method exactly, the path starting with `prefix`; end the prefix with "/" to match whole
    // segments. The handler checks the rest of the path.
    void MapPrefix(std::string method, std::string prefix, HttpRequestHandler handler);

    // Binds 127.0.0.1:port (0: any free port) and starts accepting. Throws AddressInUseException
    // when the port is taken, HttpException for any other failure.
    void Start(std::uint16_t port);
    [[nodiscard]] std::uint16_t Port() const;

    // Stops accepting, closes every connection, cancels running handlers and waits for them.
    asio::awaitable<void> StopAsync();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Platform::Http
