// See AgentRunEventSender.hpp.
#include "velmorant-daemon/Services/Hub/AgentRunEventSender.hpp"

#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"
#include "platform/async/Backoff.hpp"
#include "platform/async/Retry.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpUrl.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelToken;
using Platform::Async::OperationCancelledException;

namespace {

std::string_view EventTypeName(const Core::AgentRunEventData& event) {
    static constexpr std::array<std::string_view, 3> Names{"AgentRunStarted", "AgentRunStopped", "AgentRunHeartbeat"};
    return Names.at(event.index());
}

}  // namespace

AgentRunEventSender::AgentRunEventSender(asio::any_io_executor executor, Platform::Async::IClock& clock,
                                         Platform::Async::IClock& requestClock, std::string serverUrl,
                                         AccessTokenSource accessToken, Platform::Log::Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      requestClock_(requestClock),
      serverUrl_(std::move(serverUrl)),
      accessToken_(std::move(accessToken)),
      logger_(std::move(logger)),
      // A copy: the sender may be gone by the time its task's failure is reported.
      running_([logger = logger_](std::exception_ptr error) { LogEventSenderFailed(logger, std::move(error)); }),
      posts_([this](std::exception_ptr error) { LogEventSenderFailed(logger_, std::move(error)); }, QueueCapacity) {}

AgentRunEventSender::~AgentRunEventSender() = default;

std::string AgentRunEventSender::EventsUrlFor(std::string_view serverUrl, std::string_view agentId) {
    // One encoded segment: a "/", "?", "#", ".." or line break in the id cannot redirect the
    // token-bearing request or add headers to it.
    const auto base = Core::Config::ProfileResolver::RemoveTrailingSlashes(serverUrl);
    return fmt::format("{}/api/agent-runs/{}/events", base, Platform::Http::EncodeComponent(agentId));
}

void AgentRunEventSender::Append(std::string agentId, Core::AgentRunEventData event) {
    // Items run only inside RunAsync, after it set the stopping signal they read.
    posts_.Post([this, next = PendingEvent{std::move(agentId), std::move(event)}]() mutable {
        return SendAsync(std::move(next), stopping_);
    });
}

void AgentRunEventSender::Start(CancelToken stopping) {
    if (started_.exchange(true)) return;
    // The sender holds itself until it ends.
    auto run = [](std::shared_ptr<AgentRunEventSender> self, CancelToken token) -> asio::awaitable<void> {
        co_await self->RunAsync(std::move(token));
    };
    running_.Start(executor_, run(shared_from_this(), std::move(stopping)));
}

asio::awaitable<void> AgentRunEventSender::DisposeAsync() {
    posts_.Close();
    co_await running_.WaitAsync();
    client_.reset();
}

asio::awaitable<void> AgentRunEventSender::RunAsync(CancelToken stopping) {
    stopping_ = stopping;
    co_await posts_.RunAsync(std::move(stopping));
}

asio::awaitable<void> AgentRunEventSender::SendAsync(PendingEvent event, CancelToken stopping) {
    std::string body;
    std::string url;
    try {
        body = Core::SerializeAgentRunEvent(event.Event);
        url = EventsUrlFor(serverUrl_, event.AgentId);
    } catch (...) {
        LogEventSerializationFailed(logger_, std::current_exception(), EventTypeName(event.Event), event.AgentId);
        co_return;
    }
    co_await PostAsync(url, body, stopping);
}

asio::awaitable<void> AgentRunEventSender::RefreshAuthorizationAsync() {
    if (!accessToken_) co_return;
    auto token = co_await accessToken_();
    if (token && !token->empty()) {
        client_->SetDefaultHeader("Authorization", "Bearer " + *token);
    } else {
        client_->RemoveDefaultHeader("Authorization");
    }
}

asio::awaitable<bool> AgentRunEventSender::PostAsync(const std::string& url, const std::string& body,
                                                     CancelToken stopping) {
    if (stopping.IsCancellationRequested()) co_return false;
    auto post = [&]() -> asio::awaitable<void> {
        if (!client_) client_ = std::make_unique<Platform::Http::HttpClient>(executor_, requestClock_);
        co_await RefreshAuthorizationAsync();
        auto response = co_await client_->PostAsync(url, Platform::Http::HttpContent::Json(body), stopping);
        if (!response.IsSuccessStatusCode())
            throw Platform::Http::HttpStatusException(response.StatusCode, response.ReasonPhrase, response.Body);
    };
    // Every failure is retried until the sender stops.
    auto logged = [&](std::exception_ptr failure, Platform::Async::Backoff::Duration delay,
                      std::size_t) -> asio::awaitable<void> {
        if (stopping.IsCancellationRequested()) throw OperationCancelledException(stopping);
        LogEventPostFailed(logger_, failure, std::chrono::duration<double>(delay).count());
        co_return;
    };
    try {
        co_await Platform::Async::RetryAsync(Platform::Async::Backoff::Doubling(FirstRetryDelay, MaxRetryDelay),
                                             std::move(post), std::move(logged), clock_, stopping);
        co_return true;
    } catch (const OperationCancelledException&) {
        co_return false;
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
