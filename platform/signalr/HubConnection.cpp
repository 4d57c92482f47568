// HubConnection's public face: construction, handler registration and the calls that forward to
// Impl. The queues of commands and events are started here and live as long as the connection.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/signalr/HubLog.hpp"

#include <fmt/format.h>

namespace Platform::SignalR {

using namespace Detail;

namespace {

// The queues may outlive the connection by a moment, so their error handlers own what they use.
Async::SerialWorkQueue::ErrorHandler QueueErrorHandler(Log::Logger logger, std::string_view part) {
    return [logger = std::move(logger), part](std::exception_ptr e) { HubLog::LogBackgroundFailed(logger, e, part); };
}

Http::HttpClientOptions MakeHttpOptions(const HubConnectionOptions& options) {
    Http::HttpClientOptions result;
    result.Proxy = options.Proxy;
    return result;
}

}  // namespace

HubConnection::Impl::Impl(asio::any_io_executor executorIn, Async::IClock& clockIn, HubConnectionOptions optionsIn)
    : executor(std::move(executorIn)),
      options(std::move(optionsIn)),
      clock(clockIn),
      http(executor, clock, MakeHttpOptions(options)),
      commands(
          std::make_shared<Async::SerialWorkQueue>(QueueErrorHandler(options.Logger, "The queue of command handlers"))),
      events(
          std::make_shared<Async::SerialWorkQueue>(QueueErrorHandler(options.Logger, "The queue of event handlers"))) {}

namespace {

asio::awaitable<void> DiscardResultAsync(asio::awaitable<RawJson> call) { co_await std::move(call); }

asio::awaitable<void> RunQueueAsync(std::shared_ptr<Async::SerialWorkQueue> queue) { co_await queue->RunAsync({}); }

}  // namespace

std::shared_ptr<HubConnection> HubConnection::Create(asio::any_io_executor executor, Async::IClock& clock,
                                                     HubConnectionOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), clock, std::move(options));
    // The queues run for the connection's whole life, across reconnects, so an old command and a
    // new one never overlap.
    asio::co_spawn(impl->executor, RunQueueAsync(impl->commands), asio::detached);
    asio::co_spawn(impl->executor, RunQueueAsync(impl->events), asio::detached);
    return std::shared_ptr<HubConnection>(new HubConnection(std::move(impl)));
}

HubConnection::~HubConnection() { impl_->Shutdown(); }

void HubConnection::On(std::string method, HubCommandHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->commandHandlers[std::move(method)] = std::move(handler);
}

void HubConnection::OnRequest(std::string method, HubRequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->requestHandlers[std::move(method)] = std::move(handler);
}

void HubConnection::OnClosed(std::function<asio::awaitable<void>(std::exception_ptr)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->closedHandler = std::move(handler);
}

void HubConnection::OnReconnecting(std::function<asio::awaitable<void>(std::exception_ptr)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->reconnectingHandler = std::move(handler);
}

void HubConnection::OnReconnected(std::function<asio::awaitable<void>(std::string)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->reconnectedHandler = std::move(handler);
}

asio::awaitable<void> HubConnection::StartAsync(CancelToken token) {
    auto impl = impl_;
    co_await impl->StartAsync(std::move(token));
}

asio::awaitable<void> HubConnection::StopAsync() {
    auto impl = impl_;
    co_await impl->StopAsync();
}

asio::awaitable<void> HubConnection::DisposeAsync() {
    auto impl = impl_;
    co_await impl->DisposeAsync();
}

asio::awaitable<RawJson> HubConnection::InvokeAsync(std::string method, HubArguments arguments, CancelToken token,
                                                    QueuePlace place) {
    return impl_->Call(std::move(method), std::move(arguments), std::move(token), true, place);
}

asio::awaitable<void> HubConnection::SendAsync(std::string method, HubArguments arguments, CancelToken token) {
    return DiscardResultAsync(
        impl_->Call(std::move(method), std::move(arguments), std::move(token), false, QueuePlace::InTurn));
}

HubConnectionState HubConnection::State() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

std::size_t HubConnection::QueuedSendBytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->session ? impl_->session->QueuedBytes : 0;
}

std::string HubConnection::ConnectionId() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->session ? impl_->session->ConnectionId : std::string();
}

std::optional<HubTransportType> HubConnection::Transport() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->session ? std::optional(impl_->session->Transport->Type()) : std::nullopt;
}

}  // namespace Platform::SignalR
