// AgentRunEventSender: the agent-run event queue and its one HTTP sender, which posts each event
// in order until the server takes it or the daemon stops. Thread-safe: Append and the counters from
// any thread; the HTTP client is touched only by the sender, then by DisposeAsync after it ended.
#pragma once

#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "platform/async/SerialWorkQueue.hpp"
#include "platform/async/TaskGroup.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Http {
class HttpClient;
}

namespace Velmorant::Cli::Daemon::Services {

using namespace std::chrono_literals;

class AgentRunEventSender final : public std::enable_shared_from_this<AgentRunEventSender> {
public:
    using Duration = Platform::Async::IClock::Duration;
    using AccessTokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

    // When full, the oldest waiting event makes room.
    static constexpr std::size_t QueueCapacity = 1000;
    static constexpr auto FirstRetryDelay = 1s;
    static constexpr auto MaxRetryDelay = 30s;

    struct PendingEvent {
        std::string AgentId;
        Core::AgentRunEventData Event;
    };

    // `accessToken` is asked before every post; empty sends no token. `clock` runs the waits between
    // retries, `requestClock` the HTTP client's time-out; both must outlive the sender.
    AgentRunEventSender(boost::asio::any_io_executor executor, Platform::Async::IClock& clock,
                        Platform::Async::IClock& requestClock, std::string serverUrl, AccessTokenSource accessToken,
                        Platform::Log::Logger logger);
    ~AgentRunEventSender();
    AgentRunEventSender(const AgentRunEventSender&) = delete;
    AgentRunEventSender& operator=(const AgentRunEventSender&) = delete;

    // Never waits and never fails; ignored once the queue is closed.
    void Append(std::string agentId, Core::AgentRunEventData event);
    // Runs RunAsync detached, once; the sender holds itself until it ends.
    void Start(Platform::Async::CancelToken stopping);
    // The sender's loop; ends when the token fires or the queue is closed and empty.
    boost::asio::awaitable<void> RunAsync(Platform::Async::CancelToken stopping);
    // Closes the queue, waits for a started sender, drops the HTTP client. The caller fires the
    // sender's stopping signal first, or a post the server never takes holds this for ever.
    boost::asio::awaitable<void> DisposeAsync();

    [[nodiscard]] std::size_t QueuedCount() const { return posts_.PendingCount(); }

    // "<server URL without trailing slashes>/api/agent-runs/<agent id as one path segment>/events".
    [[nodiscard]] static std::string EventsUrlFor(std::string_view serverUrl, std::string_view agentId);

    static constexpr Platform::Log::LogDefinition<double> LogEventPostFailed{
        "LogEventPostFailed", Platform::Log::LogLevel::Warning, "Failed to post agent run event, retrying in {Delay}s"};
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogEventSerializationFailed{
        "LogEventSerializationFailed", Platform::Log::LogLevel::Warning,
        "Failed to serialize {EventType} for agent {AgentId}, dropping event"};
    static constexpr Platform::Log::LogDefinition<> LogEventSenderFailed{
        "LogEventSenderFailed", Platform::Log::LogLevel::Error, "The agent run event sender failed"};

private:
    boost::asio::awaitable<void> SendAsync(PendingEvent event, Platform::Async::CancelToken stopping);
    // Until the server accepts it; false when the stopping signal ended the sender.
    boost::asio::awaitable<bool> PostAsync(const std::string& url, const std::string& body,
                                           Platform::Async::CancelToken stopping);
    // The header follows the credentials of the moment: a logout stops the old token being sent.
    boost::asio::awaitable<void> RefreshAuthorizationAsync();

    boost::asio::any_io_executor executor_;
    Platform::Async::IClock& clock_;
    Platform::Async::IClock& requestClock_;
    const std::string serverUrl_;
    const AccessTokenSource accessToken_;
    Platform::Log::Logger logger_;

    std::atomic<bool> started_{false};
    // The started sender, which disposal waits for.
    Platform::Async::TaskGroup running_;
    // Set by RunAsync before the first post runs.
    Platform::Async::CancelToken stopping_;
    // One post per event, each to its end before the next.
    Platform::Async::SerialWorkQueue posts_;
    std::unique_ptr<Platform::Http::HttpClient> client_;
};

}  // namespace Velmorant::Cli::Daemon::Services
