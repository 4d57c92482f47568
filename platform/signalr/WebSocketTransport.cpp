// The WebSockets transport: one platform/http WebSocket, its text frames carrying the records.
// Every call runs on the socket's strand, which is also Executor().
#include "platform/signalr/detail/IHubTransport.hpp"

#include "platform/http/WebSocketClient.hpp"
#include "platform/signalr/Negotiation.hpp"

#include <fmt/format.h>

namespace Platform::SignalR::Detail {

namespace {

class WebSocketTransport final : public IHubTransport {
public:
    WebSocketTransport(HubTransportSettings settings, Async::IClock& clock)
        : socket_(std::make_shared<Http::WebSocketClient>(settings.Executor, clock, SocketOptions(settings))) {}

    HubTransportType Type() const override { return HubTransportType::WebSockets; }

    boost::asio::any_io_executor Executor() const override { return socket_->Executor(); }

    boost::asio::awaitable<void> StartAsync(std::string hubUrl, std::string connectionToken) override {
        auto socket = socket_;
        co_await socket->ConnectAsync(WebSocketUrl(hubUrl, connectionToken));
    }

    boost::asio::awaitable<void> SendAsync(std::string text) override {
        auto socket = socket_;
        co_await socket->SendTextAsync(std::move(text));
    }

    boost::asio::awaitable<std::optional<std::string>> ReceiveAsync() override {
        auto socket = socket_;
        auto message = co_await socket->ReceiveAsync();
        if (message.Type == Http::WebSocketMessageType::Close) {
            co_return std::nullopt;
        }
        co_return std::move(message.Data);
    }

    std::string EndedText() const override {
        const auto code = socket_->CloseStatus();
        return code ? fmt::format("The server closed the WebSocket (code {}).", *code)
                    : std::string("The server closed the WebSocket.");
    }

    boost::asio::awaitable<void> CloseAsync() override {
        auto socket = socket_;
        co_await socket->CloseAsync();
    }

    void Abort() override { socket_->Abort(); }

private:
    static Http::WebSocketOptions SocketOptions(const HubTransportSettings& settings) {
        Http::WebSocketOptions options;
        if (settings.AccessToken) {
            options.Headers.Set("Authorization", "Bearer " + *settings.AccessToken);
        }
        options.ConnectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.StartTimeout);
        options.MaxMessageBytes = settings.MaxMessageBytes;
        options.Proxy = settings.Proxy;
        return options;
    }

    std::shared_ptr<Http::WebSocketClient> socket_;
};

}  // namespace

std::shared_ptr<IHubTransport> MakeWebSocketTransport(HubTransportSettings settings, Async::IClock& clock) {
    return std::make_shared<WebSocketTransport>(std::move(settings), clock);
}

}  // namespace Platform::SignalR::Detail
