// The WebSocket client: Beast's WebSocket stream over AnyStream (a heavy translation unit).
// Stream state is touched only on the client's strand; IsOpen and CloseStatus read atomics.
#include "platform/http/WebSocketClient.hpp"

#include "platform/http/detail/Connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace Platform::Http::Detail {

// Beast ends a WebSocket session by tearing down its next layer; for our stream that is closing
// the socket (the close frames have been exchanged by then).
inline void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
    stream.Close();
    ec = {};
}

inline void beast_close_socket(AnyStream& stream) { stream.Close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.Close();
    auto executor = asio::get_associated_executor(handler, stream.get_executor());
    asio::post(executor, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace Platform::Http::Detail

#include <boost/beast/websocket.hpp>

namespace Platform::Http {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Detail::OperationGuard;

namespace {
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
// A client masks each frame into a buffer of this size and writes it piece by piece; Beast's 4 KiB
// would cost a socket write and a completion per 4 KiB of a large frame (terminal output).
constexpr std::size_t MaskedWriteBytes = 128 * 1024;
}  // namespace

struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
    Impl(asio::any_io_executor executor, Async::IClock& clk, WebSocketOptions opts)
        : strand(asio::make_strand(executor)),
          options(std::move(opts)),
          proxy(options.Proxy ? *options.Proxy : ProxySettings::FromEnvironment()),
          clock(clk) {}

    asio::strand<asio::any_io_executor> strand;
    const WebSocketOptions options;
    const ProxySettings proxy;
    Async::IClock& clock;

    // Strand-only state.
    std::shared_ptr<asio::ssl::context> tls;
    std::optional<websocket::stream<Detail::AnyStream>> ws;
    bool connectStarted = false;
    beast::flat_buffer readBuffer;

    // Strand-only: a send or close under way; a second one at the same time is the caller's fault.
    bool writing = false;

    std::atomic<bool> open{false};
    std::atomic<int> closeCode{-1};

    void AbortOnStrand() {
        open = false;
        if (ws) {
            ws->next_layer().Close();
        }
    }

    // Runs `work` on the strand under a guard (time-out, cancellation), translating failures.
    template <class T, class Work>
    asio::awaitable<T> RunAsync(std::chrono::milliseconds timeout, Async::CancelToken cancel, Work work);

    // Strand-only: claims the one write slot for the life of a send or close.
    class WriteSlot {
    public:
        explicit WriteSlot(Impl& impl) : impl_(impl) {
            if (impl_.writing) {
                throw std::logic_error("WebSocketClient: a send or close is already under way");
            }
            impl_.writing = true;
        }
        ~WriteSlot() { impl_.writing = false; }
        WriteSlot(const WriteSlot&) = delete;
        WriteSlot& operator=(const WriteSlot&) = delete;

    private:
        Impl& impl_;
    };

    [[noreturn]] void ThrowLost(const boost::system::error_code& ec) {
        open = false;
        throw HttpRequestException("The WebSocket connection was lost: " + ec.message());
    }
};

template <class T, class Work>
asio::awaitable<T> WebSocketClient::Impl::RunAsync(std::chrono::milliseconds timeout, Async::CancelToken cancel,
                                                   Work work) {
    auto guard = std::make_shared<OperationGuard>(strand, clock);
    guard->Arm(timeout, cancel);
    auto body = [](Work w, std::shared_ptr<OperationGuard> g, std::shared_ptr<Impl> self) -> asio::awaitable<T> {
        std::exception_ptr error;
        std::optional<T> result;
        try {
            result.emplace(co_await w(*g));
        } catch (...) {
            error = std::current_exception();
        }
        // A cancelled or timed-out step leaves the stream in an unknown state.
        if (g->Aborted()) {
            self->AbortOnStrand();
        }
        g->Finish();
        if (error) {
            std::rethrow_exception(g->Translate(error));
        }
        co_return std::move(*result);
    };
    // A caller already on the strand (the hub's loops) runs the step in its own frame: the hop
    // there and back would cost two wake-ups per message.
    if (strand.running_in_this_thread()) {
        co_return co_await body(std::move(work), guard, shared_from_this());
    }
    co_return co_await asio::co_spawn(strand, body(std::move(work), guard, shared_from_this()), asio::use_awaitable);
}

WebSocketClient::WebSocketClient(asio::any_io_executor executor, Async::IClock& clock, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), clock, std::move(options))) {}

WebSocketClient::~WebSocketClient() { Abort(); }

void WebSocketClient::Abort() {
    asio::dispatch(impl_->strand, [impl = impl_] { impl->AbortOnStrand(); });
}

asio::any_io_executor WebSocketClient::Executor() const { return impl_->strand; }

bool WebSocketClient::IsOpen() const { return impl_->open; }

std::optional<std::uint16_t> WebSocketClient::CloseStatus() const {
    const int code = impl_->closeCode;
    if (code < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(code);
}

asio::awaitable<void> WebSocketClient::ConnectAsync(std::string url, Async::CancelToken cancel) {
    auto impl = impl_;
    struct Unit {};
    auto work = [impl, url](OperationGuard& guard) -> asio::awaitable<Unit> {
        if (impl->connectStarted) {
            throw std::logic_error("ConnectAsync may be called once per WebSocket client");
        }
        impl->connectStarted = true;
        const auto target = HttpUrl::Parse(url);
        if (target.Scheme != "ws" && target.Scheme != "wss") {
            throw std::invalid_argument("A WebSocket URL must use ws or wss: " + url);
        }
        if (target.IsSecure() && !impl->tls) {
            impl->tls = Detail::MakeClientTlsContext();
        }
        auto viaProxy = impl->proxy.ProxyFor(target);
        auto connection = co_await Detail::OpenConnectionAsync(target, viaProxy, true, impl->tls.get(), guard);
        impl->ws.emplace(std::move(connection->Stream));
        auto& ws = *impl->ws;
        Detail::AbortHook hook(guard, [&ws] { ws.next_layer().Close(); });

        // The operation guard bounds the handshakes on the client's clock; Beast keeps no timers.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(impl->options.MaxMessageBytes);
        ws.write_buffer_bytes(MaskedWriteBytes);
        ws.auto_fragment(false);
        const auto headers = impl->options.Headers;
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers.Fields()) {
                request.set(name, value);
            }
        }));

        websocket::response_type response;
        auto [ec] = co_await ws.async_handshake(response, target.HostHeader, target.Target, AsTuple);
        if (ec) {
            guard.ThrowIfAborted();
            if (ec == websocket::error::upgrade_declined && response.result_int() != 101 &&
                response.result_int() != 0) {
                throw HttpStatusException(static_cast<int>(response.result_int()), std::string(response.reason()),
                                          response.body());
            }
            throw HttpRequestException(
                fmt::format("The WebSocket handshake with {} failed: {}", target.Origin(), ec.message()));
        }
        ws.text(true);
        impl->open = true;
        co_return Unit{};
    };
    co_await impl->RunAsync<Unit>(impl->options.ConnectTimeout, cancel, std::move(work));
}

asio::awaitable<void> WebSocketClient::SendTextAsync(std::string text, Async::CancelToken cancel) {
    auto impl = impl_;
    struct Unit {};
    auto work = [impl, text = std::move(text)](OperationGuard& guard) -> asio::awaitable<Unit> {
        Impl::WriteSlot slot(*impl);
        if (!impl->ws || !impl->open) {
            throw HttpRequestException("The WebSocket is not connected.");
        }
        auto& ws = *impl->ws;
        Detail::AbortHook hook(guard, [impl] { impl->AbortOnStrand(); });
        ws.text(true);
        auto [ec, written] = co_await ws.async_write(asio::buffer(text), AsTuple);
        (void)written;
        if (ec) {
            guard.ThrowIfAborted();
            impl->ThrowLost(ec);
        }
        co_return Unit{};
    };
    co_await impl->RunAsync<Unit>(std::chrono::milliseconds::zero(), cancel, std::move(work));
}

asio::awaitable<WebSocketMessage> WebSocketClient::ReceiveAsync(Async::CancelToken cancel) {
    auto impl = impl_;
    auto work = [impl](OperationGuard& guard) -> asio::awaitable<WebSocketMessage> {
        if (!impl->ws) {
            throw HttpRequestException("The WebSocket is not connected.");
        }
        if (impl->closeCode >= 0) {
            co_return WebSocketMessage{WebSocketMessageType::Close, {}};
        }
        auto& ws = *impl->ws;
        Detail::AbortHook hook(guard, [impl] { impl->AbortOnStrand(); });
        impl->readBuffer.clear();
        auto [ec, read] = co_await ws.async_read(impl->readBuffer, AsTuple);
        (void)read;
        if (ec == websocket::error::closed) {
            impl->open = false;
            impl->closeCode = static_cast<int>(ws.reason().code);
            const auto& text = ws.reason().reason;
            co_return WebSocketMessage{WebSocketMessageType::Close, std::string(text.begin(), text.end())};
        }
        if (ec) {
            guard.ThrowIfAborted();
            impl->ThrowLost(ec);
        }
        WebSocketMessage message;
        message.Type = ws.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
        message.Data = beast::buffers_to_string(impl->readBuffer.data());
        impl->readBuffer.consume(impl->readBuffer.size());
        co_return message;
    };
    co_return co_await impl->RunAsync<WebSocketMessage>(std::chrono::milliseconds::zero(), cancel, std::move(work));
}

asio::awaitable<void> WebSocketClient::CloseAsync(std::uint16_t code, std::string reason, Async::CancelToken cancel) {
    auto impl = impl_;
    struct Unit {};
    auto work = [impl, code, reason = std::move(reason)](OperationGuard& guard) -> asio::awaitable<Unit> {
        Impl::WriteSlot slot(*impl);
        if (!impl->ws || !impl->open) {
            co_return Unit{};
        }
        auto& ws = *impl->ws;
        Detail::AbortHook hook(guard, [impl] { impl->AbortOnStrand(); });
        websocket::close_reason frame;
        frame.code = code;
        // A close frame's reason fits in 123 bytes.
        frame.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
        auto [ec] = co_await ws.async_close(frame, AsTuple);
        impl->open = false;
        impl->AbortOnStrand();
        if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed) {
            guard.ThrowIfAborted();
            throw HttpRequestException("The WebSocket close failed: " + ec.message());
        }
        guard.ThrowIfAborted();
        co_return Unit{};
    };
    co_await impl->RunAsync<Unit>(impl->options.ConnectTimeout, cancel, std::move(work));
}

}  // namespace Platform::Http
