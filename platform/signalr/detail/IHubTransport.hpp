// One transport of a hub session: the text stream between client and server, whatever carries it.
// The session's loops sit above it: one reader (ReceiveAsync) and one writer (SendAsync, CloseAsync)
// at a time, both on Executor(); Abort may be called from any thread at any time.
#pragma once

#include "platform/async/IClock.hpp"
#include "platform/http/ProxySettings.hpp"
#include "platform/log/Logger.hpp"
#include "platform/signalr/HubTransportType.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace Platform::SignalR::Detail {

struct HubTransportSettings {
    boost::asio::any_io_executor Executor;
    // Goes in the Authorization header of every request of the transport.
    std::optional<std::string> AccessToken;
    std::optional<Http::ProxySettings> Proxy;
    // Bounds the start: the upgrade, the opening of the event stream, the first poll.
    Async::IClock::Duration StartTimeout = std::chrono::seconds(15);
    std::size_t MaxMessageBytes = std::size_t{16} << 20;
    // A poll that the server has not answered by then is given up and polled again.
    Async::IClock::Duration LongPollTimeout = std::chrono::seconds(110);
    Platform::Log::Logger Logger;
};

class IHubTransport {
public:
    virtual ~IHubTransport() = default;

    [[nodiscard]] virtual HubTransportType Type() const = 0;
    // Where the session's reader and writer run, so the transport's completions need no hop.
    [[nodiscard]] virtual boost::asio::any_io_executor Executor() const = 0;
    // Once. Raises when the transport cannot start, so the caller may try the next one.
    virtual boost::asio::awaitable<void> StartAsync(std::string hubUrl, std::string connectionToken) = 0;
    // Completes when the server has the text.
    virtual boost::asio::awaitable<void> SendAsync(std::string text) = 0;
    // The next text from the server: records, several or a part of one. None once the server
    // ended the transport (EndedText says how); a failure raises.
    virtual boost::asio::awaitable<std::optional<std::string>> ReceiveAsync() = 0;
    [[nodiscard]] virtual std::string EndedText() const = 0;
    // Ends the transport as the protocol says, after the last send.
    virtual boost::asio::awaitable<void> CloseAsync() = 0;
    // At once; what is under way fails.
    virtual void Abort() = 0;
};

// The clock bounds the start and the requests, and must outlive the transport.
std::shared_ptr<IHubTransport> MakeWebSocketTransport(HubTransportSettings settings, Async::IClock& clock);
std::shared_ptr<IHubTransport> MakeServerSentEventsTransport(HubTransportSettings settings, Async::IClock& clock);
std::shared_ptr<IHubTransport> MakeLongPollingTransport(HubTransportSettings settings, Async::IClock& clock);

}  // namespace Platform::SignalR::Detail
