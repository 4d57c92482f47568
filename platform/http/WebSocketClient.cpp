// The WebSocket client: Beast's WebSocket stream over AnyStream (a heavy translation unit).
// Stream state is touched only on the client's strand; IsOpen and CloseStatus read atomics.
#include "platform/http/WebSocketClient.hpp"

#include "platform/async/OneShot.hpp"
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
#include <deque>
#include <mutex>

namespace Platform::Http::Detail {

// Beast ends a WebSocket session by tearing down its next layer; for our stream that is closing
// the socket (the close frames have been exchanged by then).
inline void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
    stream.Close();
    ec = {};
}

inline void beast_close_socket(AnyStream& stream) {
    stream.Close();
}

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.Close();
    auto executor = asio::get_associated_executor(handler, stream.get_executor());
    asio::post(executor, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

} // namespace Platform::Http::Detail

#include <boost/beast/websocket.hpp>

namespace Platform::Http {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Detail::OperationGuard;

namespace {
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
}

namespace {

// One queued frame (text or close) and the one-shot completion its caller waits for.
struct PendingWrite {
    enum class Kind { Text, Close };

    Kind kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
    std::atomic<bool> cancelled{false};
    Async::OneShot<void> done;

    // Deferred: the writer's thread runs the caller next rather than waking another.
    void Complete(std::exception_ptr failure) {
        if (failure) {
            done.SetException(std::move(failure), Async::Wake::Deferred);
        } else {
            done.SetValue(Async::Wake::Deferred);
        }
    }

    // Written already (the caller ran the writer itself): no suspension, no hop.
    asio::awaitable<void> WaitAsync() { return done.WaitAsync(); }
};

} // namespace

struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
    Impl(asio::any_io_executor executor, WebSocketOptions opts)
        : strand(asio::make_strand(executor)), options(std::move(opts)),
          proxy(options.Proxy ? *options.Proxy : ProxySettings::FromEnvironment()) {}

    asio::strand<asio::any_io_executor> strand;
    const WebSocketOptions options;
    const ProxySettings proxy;

    // Strand-only state.
    std::shared_ptr<asio::ssl::context> tls;
    std::optional<websocket::stream<Detail::AnyStream>> ws;
    bool connectStarted = false;
    beast::flat_buffer readBuffer;

    // The write queue: filled at the moment of each call, drained in order by one writer on the strand.
    std::mutex queueMutex;
    std::deque<std::shared_ptr<PendingWrite>> queue;
    bool writerRunning = false;
    // Strand-only: the write under way, failed with the rest if the writer itself throws.
    std::shared_ptr<PendingWrite> inFlight;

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
    asio::awaitable<T> RunAsync(std::chrono::milliseconds timeout, asio::cancellation_slot cancel, Work work);

    // True when the caller is on the strand and must run the writer itself (WriteInlineAsync).
    bool Enqueue(const std::shared_ptr<PendingWrite>& pending) {
        bool startWriter = false;
        {
            std::lock_guard lock(queueMutex);
            if (open) {
                queue.push_back(pending);
                startWriter = !writerRunning;
                writerRunning = true;
            }
        }
        if (!startWriter) {
            if (!open) {
                pending->Complete(pending->kind == PendingWrite::Kind::Close
                                      ? nullptr
                                      : std::make_exception_ptr(HttpRequestException("The WebSocket is not connected.")));
            }
            return false;
        }
        if (strand.running_in_this_thread()) {
            return true;
        }
        // The writer's own failure (allocation, a throwing completion) would otherwise leave it
        // marked running with every queued caller waiting for ever: they get the error instead.
        asio::co_spawn(strand, WriterAsync(shared_from_this()), [self = shared_from_this()](std::exception_ptr error) {
            if (error) {
                self->FailQueue(error);
            }
        });
        return false;
    }

    // The writer in the caller's own frame, on the strand.
    static asio::awaitable<void> WriteInlineAsync(std::shared_ptr<Impl> self) {
        std::exception_ptr error;
        try {
            co_await WriterAsync(self);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            self->FailQueue(error);
        }
    }

    // On the strand: ends the connection and fails every queued write with the writer's error.
    void FailQueue(std::exception_ptr error) {
        std::string text = "The WebSocket writer failed.";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = std::string("The WebSocket writer failed: ") + e.what();
        } catch (...) {
        }
        std::deque<std::shared_ptr<PendingWrite>> dropped;
        {
            std::lock_guard lock(queueMutex);
            dropped.swap(queue);
            writerRunning = false;
        }
        if (inFlight) {
            dropped.push_front(std::move(inFlight));
        }
        AbortOnStrand();
        for (auto& pending : dropped) {
            pending->Complete(std::make_exception_ptr(HttpRequestException(text)));
        }
    }

    static asio::awaitable<void> WriterAsync(std::shared_ptr<Impl> self) {
        for (;;) {
            std::shared_ptr<PendingWrite> next;
            {
                std::lock_guard lock(self->queueMutex);
                if (self->queue.empty()) {
                    self->writerRunning = false;
                    co_return;
                }
                next = std::move(self->queue.front());
                self->queue.pop_front();
            }
            self->inFlight = next;
            std::exception_ptr failure;
            if (!self->ws || !self->open) {
                if (next->kind == PendingWrite::Kind::Text) {
                    failure = std::make_exception_ptr(HttpRequestException("The WebSocket is not connected."));
                }
            } else if (next->kind == PendingWrite::Kind::Text) {
                self->ws->text(true);
                auto [ec, written] = co_await self->ws->async_write(asio::buffer(next->text), AsTuple);
                (void)written;
                if (ec) {
                    self->open = false;
                    failure = std::make_exception_ptr(
                        HttpRequestException("The WebSocket connection was lost: " + ec.message()));
                }
            } else {
                websocket::close_reason reason;
                reason.code = next->code;
                // A close frame's reason fits in 123 bytes.
                reason.reason.assign(next->text.data(), std::min<std::size_t>(next->text.size(), 123));
                auto [ec] = co_await self->ws->async_close(reason, AsTuple);
                self->open = false;
                if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed) {
                    failure = std::make_exception_ptr(
                        HttpRequestException("The WebSocket close failed: " + ec.message()));
                }
                self->AbortOnStrand();
            }
            self->inFlight.reset();
            next->Complete(failure);
        }
    }

    static asio::awaitable<void> AwaitWriteAsync(std::shared_ptr<Impl> self, std::shared_ptr<PendingWrite> pending,
                                                 asio::cancellation_slot cancel, bool runWriter) {
        if (cancel.is_connected()) {
            cancel.assign([self, pending](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) {
                    return;
                }
                pending->cancelled = true;
                asio::post(self->strand, [self] { self->AbortOnStrand(); });
            });
        }
        std::exception_ptr failure;
        try {
            if (runWriter) {
                co_await WriteInlineAsync(self);
            }
            co_await pending->WaitAsync();
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancel.is_connected()) {
            cancel.clear();
        }
        if (pending->cancelled) {
            throw HttpCancelledException("The operation was cancelled.");
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    [[noreturn]] void ThrowLost(const boost::system::error_code& ec) {
        open = false;
        throw HttpRequestException("The WebSocket connection was lost: " + ec.message());
    }
};

template <class T, class Work>
asio::awaitable<T> WebSocketClient::Impl::RunAsync(std::chrono::milliseconds timeout, asio::cancellation_slot cancel,
                                                   Work work) {
    auto guard = std::make_shared<OperationGuard>(strand);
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
    std::exception_ptr error;
    std::optional<T> result;
    try {
        // A caller already on the strand (the hub's loops) runs the step in its own frame: the hop
        // there and back would cost two wake-ups per message.
        if (strand.running_in_this_thread()) {
            result.emplace(co_await body(std::move(work), guard, shared_from_this()));
        } else {
            result.emplace(
                co_await asio::co_spawn(strand, body(std::move(work), guard, shared_from_this()), asio::use_awaitable));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (cancel.is_connected()) {
        cancel.clear();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(*result);
}

WebSocketClient::WebSocketClient(asio::any_io_executor executor, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

WebSocketClient::~WebSocketClient() {
    Abort();
}

void WebSocketClient::Abort() {
    asio::dispatch(impl_->strand, [impl = impl_] { impl->AbortOnStrand(); });
}

asio::any_io_executor WebSocketClient::Executor() const {
    return impl_->strand;
}

bool WebSocketClient::IsOpen() const {
    return impl_->open;
}

std::optional<std::uint16_t> WebSocketClient::CloseStatus() const {
    const int code = impl_->closeCode;
    if (code < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(code);
}

asio::awaitable<void> WebSocketClient::ConnectAsync(std::string url, asio::cancellation_slot cancel) {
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

        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = impl->options.ConnectTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(impl->options.MaxMessageBytes);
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
            throw HttpRequestException(fmt::format("The WebSocket handshake with {} failed: {}", target.Origin(),
                                                   ec.message()));
        }
        ws.text(true);
        impl->open = true;
        co_return Unit{};
    };
    co_await impl->RunAsync<Unit>(impl->options.ConnectTimeout, cancel, std::move(work));
}

asio::awaitable<void> WebSocketClient::SendTextAsync(std::string text, asio::cancellation_slot cancel) {
    // Not a coroutine: the frame takes its place in the queue now, not when the caller awaits.
    auto pending = std::make_shared<PendingWrite>();
    pending->text = std::move(text);
    const bool runWriter = impl_->Enqueue(pending);
    return Impl::AwaitWriteAsync(impl_, pending, cancel, runWriter);
}

asio::awaitable<WebSocketMessage> WebSocketClient::ReceiveAsync(asio::cancellation_slot cancel) {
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

asio::awaitable<void> WebSocketClient::CloseAsync(std::uint16_t code, std::string reason,
                                                  asio::cancellation_slot cancel) {
    auto pending = std::make_shared<PendingWrite>();
    pending->kind = PendingWrite::Kind::Close;
    pending->code = code;
    pending->text = std::move(reason);
    const bool runWriter = impl_->Enqueue(pending);
    return Impl::AwaitWriteAsync(impl_, pending, cancel, runWriter);
}

} // namespace Platform::Http
