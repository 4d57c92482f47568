// Client connection set-up, the TLS stream behind AnyStream, and the operation guard.
// The guard's state is touched only on its strand; see Connection.hpp.
#include "platform/http/detail/Connection.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/http/HttpErrors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace Platform::Http::Detail {

// An I/O completion marked as a continuation of the handler that starts it: an operation that
// finishes at once (the data was there, the socket had room) then completes on this thread once
// the current handler returns, instead of being queued for another pool thread woken for it.
struct ContinuedHandler {
    IoHandler Inner;
    void operator()(boost::system::error_code ec, std::size_t bytes) { std::move(Inner)(ec, bytes); }
    friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }
};

}  // namespace Platform::Http::Detail

namespace boost::asio {

template <typename Candidate>
struct associated_executor<Platform::Http::Detail::ContinuedHandler, Candidate> {
    using type = any_completion_executor;
    static type get(const Platform::Http::Detail::ContinuedHandler& handler,
                    const Candidate& candidate = Candidate()) noexcept {
        return associated_executor<Platform::Http::Detail::IoHandler, Candidate>::get(handler.Inner, candidate);
    }
};

template <typename Slot>
struct associated_cancellation_slot<Platform::Http::Detail::ContinuedHandler, Slot> {
    using type = cancellation_slot;
    static type get(const Platform::Http::Detail::ContinuedHandler& handler, const Slot& = Slot()) noexcept {
        return handler.Inner.get_cancellation_slot();
    }
};

template <typename Allocator>
struct associated_allocator<Platform::Http::Detail::ContinuedHandler, Allocator> {
    using type = Platform::Http::Detail::IoHandler::allocator_type;
    static type get(const Platform::Http::Detail::ContinuedHandler& handler, const Allocator& = Allocator()) noexcept {
        return handler.Inner.get_allocator();
    }
};

}  // namespace boost::asio

namespace Platform::Http::Detail {
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);

struct AnyStream::Impl {
    explicit Impl(tcp::socket s) : plain(std::move(s)) {}
    Impl(tcp::socket s, ssl::context& ctx) : tls(std::make_unique<ssl::stream<tcp::socket>>(std::move(s), ctx)) {}

    tcp::socket& Lowest() { return tls ? tls->next_layer() : *plain; }

    std::optional<tcp::socket> plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    std::vector<char> gather;
    // Where the idle peek looks; never read.
    char idleByte = 0;
};

AnyStream::AnyStream(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
AnyStream::AnyStream(tcp::socket socket, ssl::context& tls) : impl_(std::make_unique<Impl>(std::move(socket), tls)) {}
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() noexcept { return impl_->Lowest().get_executor(); }

void AnyStream::Close() noexcept {
    if (impl_) {
        boost::system::error_code ignored;
        impl_->Lowest().shutdown(tcp::socket::shutdown_both, ignored);
        impl_->Lowest().close(ignored);
    }
}

bool AnyStream::IsOpen() const noexcept { return impl_ && impl_->Lowest().is_open(); }

bool AnyStream::IsTls() const noexcept { return impl_ && impl_->tls != nullptr; }

void AnyStream::WaitWhileIdle(std::function<void(boost::system::error_code)> handler) {
    // A peek rather than a wait: Asio completes a wait at once on a socket that was readable
    // before, with nothing to read now, while a peek tries the socket and consumes nothing.
    impl_->Lowest().async_receive(
        asio::buffer(&impl_->idleByte, 1), tcp::socket::message_peek,
        [handler = std::move(handler)](boost::system::error_code ec, std::size_t) { handler(ec); });
}

void AnyStream::CancelIdleWait() noexcept {
    boost::system::error_code ignored;
    impl_->Lowest().cancel(ignored);
}

bool AnyStream::PeerClosedOrSpoke() const noexcept {
    if (!IsOpen()) {
        return true;
    }
    char byte = 0;
    const auto got = ::recv(impl_->Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::vector<char>& AnyStream::GatherBuffer() { return impl_->gather; }

void AnyStream::StartRead(asio::mutable_buffer buffer, IoHandler handler) {
    if (impl_->tls) {
        impl_->tls->async_read_some(buffer, ContinuedHandler{std::move(handler)});
    } else {
        impl_->plain->async_read_some(buffer, ContinuedHandler{std::move(handler)});
    }
}

void AnyStream::StartWrite(const Pieces& pieces, IoHandler handler) {
    if (impl_->tls) {
        impl_->tls->async_write_some(pieces[0], ContinuedHandler{std::move(handler)});
    } else {
        impl_->plain->async_write_some(pieces, ContinuedHandler{std::move(handler)});
    }
}

asio::awaitable<void> AnyStream::HandshakeAsync(std::string host, bool isIpLiteral) {
    auto& stream = *impl_->tls;
    // SNI carries names only; an IP literal is checked against the certificate's IP entries.
    if (!isIpLiteral && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        throw HttpRequestException("The SSL connection could not be established: cannot set the server name");
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, AsTuple);
    if (ec) {
        std::string reason = ec.message();
        const long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) {
            reason = X509_verify_cert_error_string(verify);
        }
        throw HttpRequestException(
            fmt::format("The SSL connection could not be established with {}: {}", host, reason));
    }
}

std::shared_ptr<ssl::context> MakeClientTlsContext() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
    if (SSL_CTX_set_default_verify_paths(ctx->native_handle()) != 1) {
        throw HttpRequestException("cannot load the system's certificate store");
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

OperationGuard::OperationGuard(asio::strand<asio::any_io_executor> strand, Async::IClock& clock)
    : strand_(std::move(strand)), clock_(clock) {}

void OperationGuard::Arm(std::chrono::milliseconds timeout, Async::CancelToken cancel) {
    timeout_ = timeout;
    std::weak_ptr<OperationGuard> weak = shared_from_this();
    if (timeout > std::chrono::milliseconds::zero()) {
        // The clock runs the callback on the pool; the guard's state is the strand's.
        deadlineStop_.emplace();
        clock_.CallAt(clock_.Now() + timeout, deadlineStop_->Token(), [weak] {
            if (auto guard = weak.lock()) {
                asio::post(guard->strand_, [guard] {
                    if (!guard->finished_) {
                        guard->timedOut_ = true;
                        guard->Abort();
                    }
                });
            }
        });
    }
    cancel_ = cancel;
    // The token's callback may run on any thread, at once when it has fired already; the guard's
    // state is the strand's, and a weak hold keeps the registration from owning its guard.
    cancelRegistration_ = cancel.Register([weak] {
        if (auto guard = weak.lock()) {
            asio::post(guard->strand_, [guard] {
                if (!guard->finished_ && !guard->timedOut_) {
                    guard->cancelled_ = true;
                    guard->Abort();
                }
            });
        }
    });
}

void OperationGuard::Finish() {
    finished_ = true;
    onAbort_ = nullptr;
    cancelRegistration_.Reset();
    if (deadlineStop_) {
        deadlineStop_->Cancel();
    }
}

void OperationGuard::Abort() {
    if (onAbort_) {
        onAbort_();
    }
}

void OperationGuard::SetAbort(std::function<void()> onAbort) { onAbort_ = std::move(onAbort); }

void OperationGuard::ClearAbort() { onAbort_ = nullptr; }

void OperationGuard::ThrowIfAborted() const {
    if (Aborted()) {
        std::rethrow_exception(Translate(nullptr));
    }
}

std::exception_ptr OperationGuard::Translate(std::exception_ptr error) const {
    if (timedOut_) {
        return std::make_exception_ptr(
            HttpTimeoutException(fmt::format("The request was cancelled after the configured time-out of {} s elapsed.",
                                             std::chrono::duration<double>(timeout_).count())));
    }
    if (cancelled_) {
        return std::make_exception_ptr(Async::OperationCancelledException(cancel_));
    }
    return error;
}

namespace {

asio::awaitable<void> TunnelAsync(tcp::socket& socket, const HttpUrl& target, const ProxyEndpoint& proxy,
                                  OperationGuard& guard) {
    const auto authority = target.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", target.Host, target.Port)
                                                                      : fmt::format("{}:{}", target.Host, target.Port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy.Authorization.empty()) {
        request += "Proxy-Authorization: " + proxy.Authorization + "\r\n";
    }
    request += "\r\n";
    AbortHook hook(guard, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), AsTuple);
    (void)written;
    if (wec) {
        throw HttpRequestException(
            fmt::format("The proxy {}:{} closed the connection: {}", proxy.Host, proxy.Port, wec.message()));
    }
    std::string answer;
    constexpr std::size_t MaxProxyAnswerBytes = 16 * 1024;
    auto [rec, headerEnd] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(answer, MaxProxyAnswerBytes), "\r\n\r\n", AsTuple);
    if (rec) {
        throw HttpRequestException(
            fmt::format("The proxy tunnel request to {}:{} failed: {}", proxy.Host, proxy.Port, rec.message()));
    }
    // "HTTP/1.1 200 Connection established"
    int status = 0;
    if (answer.starts_with("HTTP/1.") && answer.size() > 12) {
        status = std::atoi(answer.c_str() + 9);
    }
    if (status < 200 || status > 299) {
        throw HttpRequestException(fmt::format(
            "The proxy tunnel request to proxy '{}:{}' failed with status code '{}'.", proxy.Host, proxy.Port, status));
    }
    if (answer.size() != headerEnd) {
        throw HttpRequestException("The proxy sent data before the tunnel was set up.");
    }
}

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> OpenConnectionAsync(const HttpUrl& target,
                                                                 const std::optional<ProxyEndpoint>& proxy,
                                                                 bool tunnelPlain, ssl::context* tls,
                                                                 OperationGuard& guard) {
    auto executor = co_await asio::this_coro::executor;
    const std::string& host = proxy ? proxy->Host : target.Host;
    const std::uint16_t port = proxy ? proxy->Port : target.Port;

    tcp::resolver resolver(executor);
    tcp::resolver::results_type endpoints;
    {
        AbortHook hook(guard, [&resolver] { resolver.cancel(); });
        auto portText = std::to_string(port);
        auto [ec, results] = co_await resolver.async_resolve(host, portText, AsTuple);
        if (ec) {
            guard.ThrowIfAborted();
            throw HttpRequestException(fmt::format("{} ({}:{})", ec.message(), host, port));
        }
        endpoints = std::move(results);
    }

    tcp::socket socket(executor);
    {
        AbortHook hook(guard, [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, AsTuple);
        (void)endpoint;
        if (ec) {
            guard.ThrowIfAborted();
            throw HttpRequestException(fmt::format("{} ({}:{})", ec.message(), host, port));
        }
    }
    socket.set_option(tcp::no_delay(true));

    if (proxy && (target.IsSecure() || tunnelPlain)) {
        co_await TunnelAsync(socket, target, *proxy, guard);
    }

    if (!target.IsSecure()) {
        co_return std::make_unique<Connection>(AnyStream(std::move(socket)));
    }
    auto connection = std::make_unique<Connection>(AnyStream(std::move(socket), *tls));
    {
        auto& stream = connection->Stream;
        AbortHook hook(guard, [&stream] { stream.Close(); });
        auto hostName = target.Host;
        co_await stream.HandshakeAsync(hostName, target.IsIpLiteral);
    }
    co_return connection;
}

}  // namespace Platform::Http::Detail
