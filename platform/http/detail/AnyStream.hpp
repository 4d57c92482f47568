// A byte stream that is either a plain TCP socket or TLS over one, behind one concrete type, so
// the HTTP and WebSocket templates are instantiated once for both. Internal to platform/http.
// Like an Asio socket: one read and one write may be in flight; calls are not synchronised.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace Platform::Http::Detail {
namespace asio = boost::asio;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class AnyStream {
public:
    using executor_type = asio::any_io_executor;

    explicit AnyStream(asio::ip::tcp::socket socket);
    // TLS client over the socket; call HandshakeAsync before any read or write.
    AnyStream(asio::ip::tcp::socket socket, asio::ssl::context& tls);
    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() noexcept;

    // Verifies the peer's certificate against the context's trust store and the host name (or IP
    // address), with SNI for names. Throws HttpRequestException on failure.
    asio::awaitable<void> HandshakeAsync(std::string host, bool isIpLiteral);

    // Closes the socket at once; pending operations complete with operation_aborted.
    void Close() noexcept;
    [[nodiscard]] bool IsOpen() const noexcept;
    [[nodiscard]] bool IsTls() const noexcept;

    // For an idle connection, on which nothing else is pending: `handler` runs once the peer has
    // closed it or sent what nobody asked for (nothing is consumed), or with operation_aborted
    // after CancelIdleWait or Close.
    void WaitWhileIdle(std::function<void(boost::system::error_code)> handler);
    void CancelIdleWait() noexcept;
    // Without waiting: whether the socket is readable (or broken), so that the connection can
    // carry no further request.
    [[nodiscard]] bool PeerClosedOrSpoke() const noexcept;

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() != 0) {
                first = *it;
                break;
            }
        }
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buffer) { StartRead(buffer, IoHandler(std::move(handler))); },
            token, first);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        Pieces pieces{};
        std::size_t count = 0;
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) {
                continue;
            }
            if (count < pieces.size()) {
                pieces[count] = b;
            }
            ++count;
            total += b.size();
        }
        // Plain TCP takes the pieces in one vectored write (a write may take less than all). TLS
        // writes one segment: small gathered writes (header plus body) are copied into one, for
        // one syscall and one TLS record.
        if (count > 1 && IsTls()) {
            auto& gather = GatherBuffer();
            gather.resize(std::min(total, GatherLimit));
            asio::buffer_copy(asio::buffer(gather), buffers);
            pieces = Pieces{};
            pieces[0] = asio::buffer(gather);
        }
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Pieces& p) { StartWrite(p, IoHandler(std::move(handler))); }, token, pieces);
    }

private:
    static constexpr std::size_t GatherLimit = 64 * 1024;
    // A WebSocket frame is a header and a payload; an HTTP message a few more.
    using Pieces = std::array<asio::const_buffer, 8>;
    struct Impl;

    void StartRead(asio::mutable_buffer buffer, IoHandler handler);
    // TLS writes the first piece only.
    void StartWrite(const Pieces& pieces, IoHandler handler);
    std::vector<char>& GatherBuffer();

    std::unique_ptr<Impl> impl_;
};

}  // namespace Platform::Http::Detail
