// The loopback HTTP server on Beast (a heavy translation unit). The acceptor lives on the server's
// strand, each connection on a strand of its own; the session table, the queue of connections
// awaiting a header and the loops' flags are behind one mutex, and a session's read deadline is an
// atomic the read watchdog reads.
#include "platform/http/HttpServer.hpp"

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/OperationCancelledException.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace Platform::Http {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t MaxRequestHeaderBytes = 16 * 1024;
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(50);

struct Route {
    std::string Method;
    std::string Path;
    bool Prefix = false;
    HttpRequestHandler Handler;
};

// Routes can carry a secret path segment: compare without an early exit, so the time taken does
// not tell how much of a guess was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

bool Matches(const Route& route, std::string_view method, std::string_view path) {
    if (route.Method != method) {
        return false;
    }
    if (route.Prefix) {
        return path.size() >= route.Path.size() && ConstantTimeEquals(path.substr(0, route.Path.size()), route.Path);
    }
    return ConstantTimeEquals(path, route.Path);
}

bool WouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Beast's asynchronous reads and writes post every completion that is ready at once, and on the
// shared pool each post wakes another thread: a hook's request has mostly arrived when it is
// accepted, and its answer fits the socket's buffer. So each step is tried at once on the
// non-blocking socket, and the socket is waited on only when it would block.
template <typename Waitable, typename Attempt>
asio::awaitable<boost::system::error_code> UntilDoneAsync(Waitable& socket, asio::socket_base::wait_type wait,
                                                          Attempt attempt) {
    for (;;) {
        boost::system::error_code ec;
        attempt(ec);
        if (!WouldBlock(ec)) {
            co_return ec;
        }
        auto [waitError] = co_await socket.async_wait(wait, asio::as_tuple(asio::use_awaitable));
        if (waitError) {
            co_return waitError;
        }
    }
}

template <typename Message>
asio::awaitable<boost::system::error_code> WriteMessageAsync(tcp::socket& socket, Message& message) {
    http::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> serializer(
        message);
    co_return co_await UntilDoneAsync(socket, tcp::socket::wait_write,
                                      [&](boost::system::error_code& ec) { http::write(socket, serializer, ec); });
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    using Rep = Async::IClock::Duration::rep;
    static constexpr Rep NotReading = std::numeric_limits<Rep>::max();
    static constexpr std::uint64_t NotAwaitingHeader = std::numeric_limits<std::uint64_t>::max();
    using SessionStrand = asio::strand<asio::any_io_executor>;

    struct Session {
        Session(tcp::socket s, SessionStrand st) : socket(std::move(s)), strand(std::move(st)) {}
        tcp::socket socket;  // on the session's strand
        const SessionStrand strand;
        // Fired when the server stops or the read time-out ends the connection: the handler's token.
        Async::CancelSource stop;
        // When the read under way must have finished, since the clock's epoch; NotReading while
        // the handler runs or the answer is written (a person may take minutes to decide).
        std::atomic<Rep> readDeadline{NotReading};
        // Its key in awaitingHeader, under the server's mutex; NotAwaitingHeader once its header
        // was read or it was closed to make room.
        std::uint64_t awaitingTicket = NotAwaitingHeader;
    };

    Impl(asio::any_io_executor ex, Async::IClock& clk, HttpServerOptions opts)
        : executor(std::move(ex)),
          options(std::move(opts)),
          clock(clk),
          strand(asio::make_strand(executor)),
          acceptor(strand),
          connectionSlots(std::max<std::size_t>(options.MaxConnections, 1)) {}

    asio::any_io_executor executor;
    const HttpServerOptions options;
    Async::IClock& clock;
    std::vector<Route> routes;
    std::uint16_t port = 0;

    // The acceptor is used on the server's strand only.
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;

    std::mutex mutex;  // guards sessions, nextSessionId, awaitingHeader, nextAwaitingTicket,
                       // accepting, watching, and stopping's writes
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
    std::uint64_t nextSessionId = 0;
    // The connections waiting for a request's header, oldest first; kept only under a bound.
    std::map<std::uint64_t, std::shared_ptr<Session>> awaitingHeader;
    std::uint64_t nextAwaitingTicket = 0;
    bool accepting = false;
    bool watching = false;
    std::atomic<bool> stopping{false};  // read without the lock by sessions

    Async::CancelSource stopSource;         // ends the wait for a connection slot and the watchdog
    Async::AsyncSemaphore connectionSlots;  // a permit per open connection
    Async::OneShot<void> stopped;           // once stopping and nothing accepts, watches or serves

    const Route* FindRoute(std::string_view method, std::string_view path) const {
        for (const auto& route : routes) {
            if (Matches(route, method, path)) {
                return &route;
            }
        }
        return nullptr;
    }

    static void CloseSession(const std::shared_ptr<Session>& session) {
        asio::post(session->strand, [session] {
            boost::system::error_code ignored;
            session->socket.shutdown(tcp::socket::shutdown_both, ignored);
            session->socket.close(ignored);
            session->stop.Cancel();
        });
    }

    // Any thread.
    void BeginStop() {
        std::vector<std::shared_ptr<Session>> open;
        {
            std::lock_guard lock(mutex);
            if (stopping.exchange(true)) {
                return;
            }
            for (auto& [id, session] : sessions) {
                open.push_back(session);
            }
        }
        stopSource.Cancel();
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor.close(ignored);
        });
        for (auto& session : open) {
            CloseSession(session);
        }
        FinishStopIfIdle();
    }

    void FinishStopIfIdle() {
        bool idle = false;
        {
            std::lock_guard lock(mutex);
            idle = stopping && !accepting && !watching && sessions.empty();
        }
        if (idle) {
            stopped.SetValue();
        }
    }

    void OnSessionEnded(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            if (auto it = sessions.find(id); it != sessions.end()) {
                awaitingHeader.erase(it->second->awaitingTicket);
                sessions.erase(it);
            }
        }
        connectionSlots.Release();
        FinishStopIfIdle();
    }

    std::chrono::milliseconds HeaderTimeout() const {
        return options.HeaderReadTimeout > std::chrono::milliseconds::zero() ? options.HeaderReadTimeout
                                                                             : options.RequestReadTimeout;
    }

    void StartReading(Session& session, std::chrono::milliseconds timeout) const {
        session.readDeadline.store((clock.Now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    static void StopReading(Session& session) { session.readDeadline.store(NotReading, std::memory_order_relaxed); }

    // Under the lock. The session that made room, if one had to: close it once the lock is let go.
    std::shared_ptr<Session> BeginAwaitingHeaderLocked(const std::shared_ptr<Session>& session) {
        if (options.MaxConnectionsAwaitingHeader == 0) {
            return nullptr;
        }
        session->awaitingTicket = nextAwaitingTicket++;
        awaitingHeader.emplace(session->awaitingTicket, session);
        if (awaitingHeader.size() <= options.MaxConnectionsAwaitingHeader) {
            return nullptr;
        }
        auto oldest = awaitingHeader.begin();
        auto evicted = std::move(oldest->second);
        awaitingHeader.erase(oldest);
        evicted->awaitingTicket = NotAwaitingHeader;
        return evicted;
    }

    void BeginAwaitingHeader(const std::shared_ptr<Session>& session) {
        std::shared_ptr<Session> evicted;
        {
            std::lock_guard lock(mutex);
            evicted = BeginAwaitingHeaderLocked(session);
        }
        if (evicted) {
            CloseSession(evicted);
        }
    }

    // False when the session was closed to make room while it waited, even if its header came in
    // just after: the choice was made under the lock, and its closing is on the way.
    bool EndAwaitingHeader(Session& session) {
        if (options.MaxConnectionsAwaitingHeader == 0) {
            return true;
        }
        std::lock_guard lock(mutex);
        if (session.awaitingTicket == NotAwaitingHeader) {
            return false;
        }
        awaitingHeader.erase(session.awaitingTicket);
        session.awaitingTicket = NotAwaitingHeader;
        return true;
    }

    asio::awaitable<void> AcceptLoopAsync();
    asio::awaitable<bool> AcceptOneAsync();
    asio::awaitable<void> WatchReadsAsync();
    asio::awaitable<void> RunSessionAsync(std::shared_ptr<Session> session);
};

// The completion of a detached coroutine: what it raised is logged, never dropped.
template <typename Definition, typename After>
auto LogFailure(const Definition& definition, const Log::Logger& logger, After after) {
    return [&definition, logger, after = std::move(after)](std::exception_ptr error) mutable {
        if (error) {
            definition(logger, error);
        }
        after();
    };
}

asio::awaitable<void> HttpServer::Impl::AcceptLoopAsync() {
    auto self = shared_from_this();
    try {
        while (!stopping && co_await AcceptOneAsync()) {
        }
    } catch (const Async::OperationCancelledException&) {
        // The server stops.
    }
    {
        std::lock_guard lock(mutex);
        accepting = false;
    }
    FinishStopIfIdle();
}

// False once the listener has been closed.
asio::awaitable<bool> HttpServer::Impl::AcceptOneAsync() {
    // Further connections wait in the listen queue until one ends.
    if (!connectionSlots.TryWait()) {
        co_await connectionSlots.WaitAsync(stopSource.Token());
    }
    auto sessionStrand = asio::make_strand(executor);
    tcp::socket socket(sessionStrand);
    const auto ec = co_await UntilDoneAsync(acceptor, tcp::acceptor::wait_read,
                                            [&](boost::system::error_code& error) { acceptor.accept(socket, error); });
    if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) {
        connectionSlots.Release();
        co_return false;
    }
    if (ec) {
        connectionSlots.Release();
        // Out of descriptors and the like: back off a little rather than spin.
        co_await Async::DelayAsync(AcceptRetryDelay, clock, stopSource.Token());
        co_return true;
    }
    boost::system::error_code ignored;
    // One answer per request, written at once: Nagle's wait would only delay it.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto session = std::make_shared<Session>(std::move(socket), sessionStrand);
    std::uint64_t id = 0;
    std::shared_ptr<Session> evicted;
    {
        // Under the lock that the stop takes too, so no connection slips past its closing round.
        std::lock_guard lock(mutex);
        if (stopping) {
            connectionSlots.Release();
            co_return false;
        }
        id = nextSessionId++;
        sessions.emplace(id, session);
        // Here rather than in the session, so that the connections' age is their order of arrival.
        evicted = BeginAwaitingHeaderLocked(session);
    }
    if (evicted) {
        CloseSession(evicted);
    }
    // The permit belongs to the session now: OnSessionEnded gives it back.
    auto self = shared_from_this();
    asio::co_spawn(sessionStrand, RunSessionAsync(session),
                   LogFailure(LogConnectionFailed, options.Logger, [self, id] { self->OnSessionEnded(id); }));
    co_return true;
}

// One watchdog for every connection's read time-out instead of a timer armed and cancelled per
// request. Each deadline is set at least the shorter time-out after the moment it is set, so no
// deadline set while this waits falls before the moment it wakes at.
asio::awaitable<void> HttpServer::Impl::WatchReadsAsync() {
    auto self = shared_from_this();
    while (!stopping) {
        const auto now = clock.Now();
        auto wake = now + std::min(HeaderTimeout(), options.RequestReadTimeout);
        std::vector<std::shared_ptr<Session>> expired;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, session] : sessions) {
                const Rep deadline = session->readDeadline.load(std::memory_order_relaxed);
                if (deadline == NotReading) {
                    continue;
                }
                const Async::IClock::TimePoint due{Async::IClock::Duration(deadline)};
                if (due <= now) {
                    expired.push_back(session);
                } else {
                    wake = std::min(wake, due);
                }
            }
        }
        // A silent or stalled client must not hold a connection slot for good.
        for (auto& session : expired) {
            StopReading(*session);
            CloseSession(session);
        }
        try {
            co_await clock.DelayUntilAsync(wake, stopSource.Token());
        } catch (const Async::OperationCancelledException&) {
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        watching = false;
    }
    FinishStopIfIdle();
}

asio::awaitable<void> HttpServer::Impl::RunSessionAsync(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    auto& socket = session->socket;
    beast::flat_buffer buffer;

    auto writeStatus = [&](int status, bool keepAlive) -> asio::awaitable<bool> {
        http::response<http::empty_body> response{static_cast<http::status>(status), 11};
        response.keep_alive(keepAlive);
        response.content_length(0);
        const auto ec = co_await WriteMessageAsync(socket, response);
        co_return !ec && keepAlive;
    };

    for (bool first = true;; first = false) {
        if (!first) {
            BeginAwaitingHeader(session);
        }
        StartReading(*session, HeaderTimeout());
        http::request_parser<http::empty_body> header;
        header.header_limit(MaxRequestHeaderBytes);
        // The size check belongs to the route below, after the 404 decision.
        header.body_limit(std::numeric_limits<std::uint64_t>::max());
        const auto headerError = co_await UntilDoneAsync(
            socket, tcp::socket::wait_read, [&](auto& ec) { http::read_header(socket, buffer, header, ec); });
        if (!EndAwaitingHeader(*session)) {
            break;
        }
        if (headerError) {
            StopReading(*session);
            // A malformed request gets an answer; a closed or timed-out connection does not.
            const auto& httpErrors = http::make_error_code(http::error::bad_target).category();
            if (headerError != http::error::end_of_stream && socket.is_open() &&
                &headerError.category() == &httpErrors) {
                co_await writeStatus(400, false);
            }
            break;
        }
        auto& message = header.get();
        const std::string method(message.method_string());
        const std::string target(message.target());
        const auto questionMark = target.find('?');
        const std::string path = target.substr(0, questionMark);
        const std::string query = questionMark == std::string::npos ? std::string() : target.substr(questionMark + 1);
        const bool hasBody = message.chunked() || (message.has_content_length() && *header.content_length() > 0);
        const bool keepAlive = message.keep_alive();

        const Route* route = FindRoute(method, path);
        if (route == nullptr) {
            StopReading(*session);
            // The body was never read, so the connection cannot carry another request.
            if (!co_await writeStatus(404, keepAlive && !hasBody)) {
                break;
            }
            continue;
        }
        if (options.HeaderReadTimeout > std::chrono::milliseconds::zero()) {
            StartReading(*session, options.RequestReadTimeout);
        }
        if (header.content_length() && *header.content_length() > options.MaxRequestBodyBytes) {
            StopReading(*session);
            co_await writeStatus(413, false);
            break;
        }
        if (auto expect = message[http::field::expect]; HttpHeaders::NameEquals(expect, "100-continue")) {
            http::response<http::empty_body> interim{http::status::continue_, 11};
            if (co_await WriteMessageAsync(socket, interim)) {
                break;
            }
        }

        http::request_parser<http::string_body> parser(std::move(header));
        parser.body_limit(options.MaxRequestBodyBytes);
        const auto bodyError = co_await UntilDoneAsync(socket, tcp::socket::wait_read,
                                                       [&](auto& ec) { http::read(socket, buffer, parser, ec); });
        StopReading(*session);
        if (bodyError == http::error::body_limit) {
            co_await writeStatus(413, false);
            break;
        }
        if (bodyError) {
            break;
        }

        auto full = parser.release();
        HttpServerRequest request;
        request.Method = method;
        request.Target = target;
        request.Path = path;
        request.Query = query;
        for (const auto& field : full) {
            request.Headers.Add(field.name_string(), field.value());
        }
        request.Body = std::move(full.body());

        // Awaited in this coroutine rather than spawned: a spawned handler that completes at once
        // costs two more thread hops.
        HttpServerResponse reply;
        try {
            reply = co_await route->Handler(std::move(request), session->stop.Token());
        } catch (...) {
            // A handler ended by the stop has nobody left to answer. The path may hold a secret.
            if (!session->stop.IsCancellationRequested()) {
                LogHandlerFailed(options.Logger, std::current_exception(), method);
            }
            reply = HttpServerResponse::Status(500);
        }
        if (stopping || !socket.is_open()) {
            break;
        }

        http::response<http::string_body> response{static_cast<http::status>(reply.StatusCode), 11};
        for (const auto& [name, value] : reply.Headers.Fields()) {
            if (HttpHeaders::NameEquals(name, "Content-Length") || HttpHeaders::NameEquals(name, "Connection")) {
                continue;
            }
            response.insert(name, value);
        }
        response.body() = std::move(reply.Body);
        response.keep_alive(keepAlive);
        response.prepare_payload();
        if (co_await WriteMessageAsync(socket, response) || !keepAlive) {
            break;
        }
    }
    StopReading(*session);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

HttpServer::HttpServer(asio::any_io_executor executor, Async::IClock& clock, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), clock, std::move(options))) {}

HttpServer::~HttpServer() { impl_->BeginStop(); }

void HttpServer::MapExact(std::string method, std::string path, HttpRequestHandler handler) {
    impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::MapPrefix(std::string method, std::string prefix, HttpRequestHandler handler) {
    impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::Start(std::uint16_t port) {
    auto& acceptor = impl_->acceptor;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        acceptor.non_blocking(true, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        auto message = fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, ec.message());
        if (ec == asio::error::address_in_use) {
            throw AddressInUseException(message, EADDRINUSE);
        }
        throw HttpException(message);
    }
    impl_->port = acceptor.local_endpoint().port();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->accepting = true;
        impl_->watching = true;
    }
    auto impl = impl_;
    // A loop that failed no longer runs: the stop must not wait for it.
    asio::co_spawn(impl_->strand, impl_->AcceptLoopAsync(),
                   LogFailure(LogAcceptLoopFailed, impl->options.Logger, [impl] {
                       {
                           std::lock_guard lock(impl->mutex);
                           impl->accepting = false;
                       }
                       impl->FinishStopIfIdle();
                   }));
    asio::co_spawn(impl_->strand, impl_->WatchReadsAsync(), LogFailure(LogWatchdogFailed, impl->options.Logger, [impl] {
                       {
                           std::lock_guard lock(impl->mutex);
                           impl->watching = false;
                       }
                       impl->FinishStopIfIdle();
                   }));
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

asio::awaitable<void> HttpServer::StopAsync() {
    auto impl = impl_;
    impl->BeginStop();
    co_await impl->stopped.WaitAsync();
}

}  // namespace Platform::Http
