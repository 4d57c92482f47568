// A WebSocket client for ws:// and wss:// URLs over the HTTP layer's connection code (verified
// TLS, proxies, extra upgrade headers). Thread-safe: every call runs on the client's strand;
// one ReceiveAsync at a time and one send or close at a time (a caller keeps its own queue).
#pragma once

#include "platform/http/HttpClient.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Http {

enum class WebSocketMessageType { Text, Binary, Close };

struct WebSocketMessage {
    WebSocketMessageType Type = WebSocketMessageType::Text;
    std::string Data;
};

struct WebSocketOptions {
    // Sent with the upgrade request, such as Authorization.
    HttpHeaders Headers;
    // Covers the connection and the opening handshake, and bounds the closing handshake.
    std::chrono::milliseconds ConnectTimeout = DefaultTimeout;
    std::size_t MaxMessageBytes = std::size_t{16} << 20;
    // None: read HTTP_PROXY, HTTPS_PROXY and NO_PROXY when the client is made.
    std::optional<ProxySettings> Proxy;
};

class WebSocketClient {
public:
    // `clock` measures the time-outs and must outlive the client.
    WebSocketClient(asio::any_io_executor executor, Async::IClock& clock, WebSocketOptions options = {});
    // Aborts the connection when still open.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Once per client. A refused upgrade throws HttpStatusException with the server's status.
    asio::awaitable<void> ConnectAsync(std::string url, Async::CancelToken cancel = Async::CancelToken::None());
    // Completes when the frame is written; fails when not connected, and raises std::logic_error
    // while another send or close is under way. A cancelled send, like a cancelled receive, aborts
    // the connection: a half-written frame cannot be taken back.
    asio::awaitable<void> SendTextAsync(std::string text, Async::CancelToken cancel = Async::CancelToken::None());
    // The next whole message; a Close message when the peer closed (see CloseStatus).
    asio::awaitable<WebSocketMessage> ReceiveAsync(Async::CancelToken cancel = Async::CancelToken::None());
    // Sends a close frame and waits for the peer's (bounded by ConnectTimeout; HttpTimeoutException
    // beyond it), then closes the socket. Does nothing when not open. Counts as a send.
    asio::awaitable<void> CloseAsync(std::uint16_t code = 1000, std::string reason = {},
                                     Async::CancelToken cancel = Async::CancelToken::None());
    // Closes the socket at once; pending operations fail.
    void Abort();

    // The client's strand. A caller that runs its loops on it (one reader, one writer) has its
    // sends and receives performed in its own frame, without a hop to the strand and back.
    [[nodiscard]] asio::any_io_executor Executor() const;

    [[nodiscard]] bool IsOpen() const;
    // The code of the close frame received, if any.
    [[nodiscard]] std::optional<std::uint16_t> CloseStatus() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Platform::Http
