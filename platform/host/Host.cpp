// Ordered start and reverse stop of the hosted services.
#include "platform/host/Host.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/WhenCancelled.hpp"
#include "platform/host/TerminationSignals.hpp"
#include "platform/log/LogDefinition.hpp"

namespace Platform::Host {

namespace {

constexpr Log::LogDefinition<std::size_t> LogHostedServiceStopFailed{"LogHostedServiceStopFailed", Log::LogLevel::Error,
                                                                     "Hosted service {Index} failed to stop"};
constexpr Log::LogDefinition<std::size_t> LogHostedServiceStartFailed{
    "LogHostedServiceStartFailed", Log::LogLevel::Error, "Hosted service {Index} failed to start"};
constexpr Log::LogDefinition<std::string_view> LogLifetimeCallbackFailed{
    "LogLifetimeCallbackFailed", Log::LogLevel::Error, "A callback of the {Signal} signal failed"};

// Lifetime signals run other components' callbacks; one that throws must not stop the host from
// starting or stopping the rest.
template <typename Fire>
std::exception_ptr FireSafely(const Log::Logger& logger, std::string_view signal, Fire fire) {
    try {
        fire();
        return nullptr;
    } catch (...) {
        LogLifetimeCallbackFailed(logger, std::current_exception(), signal);
        return std::current_exception();
    }
}

}  // namespace

Host::Host(Async::IClock& clock, HostOptions options, std::shared_ptr<Log::LoggerFactory> loggerFactory)
    : options_(options),
      clock_(clock),
      loggerFactory_(loggerFactory ? std::move(loggerFactory) : std::make_shared<Log::LoggerFactory>()),
      logger_(loggerFactory_->CreateLogger(HostLogCategory)) {
    // From construction, so a signal that came while the caller was still setting up is not lost.
    if (options_.HandleTerminationSignals) {
        signals_ = TerminationSignals::Attach(lifetime_);
    }
}

Host::~Host() = default;

void Host::AddHostedService(std::shared_ptr<IHostedService> service) { services_.push_back(std::move(service)); }

boost::asio::awaitable<void> Host::StartAsync(Async::CancelToken token) {
    Async::CancelToken none;
    auto lease = co_await gate_.AcquireAsync(none);
    auto startToken = Async::CancelSource::CreateLinked({token, lifetime_.ApplicationStopping()});
    std::exception_ptr failure;
    while (startedCount_ < services_.size() && !stopped_) {
        if (startToken.IsCancellationRequested()) {
            // A stop came in during start-up: start nothing more; the stop undoes what did start.
            break;
        }
        try {
            auto serviceToken = startToken.Token();
            co_await services_[startedCount_]->StartAsync(serviceToken);
            ++startedCount_;
        } catch (...) {
            failure = std::current_exception();
            LogHostedServiceStartFailed(logger_, failure, startedCount_);
            break;
        }
    }
    bool complete = startedCount_ == services_.size() && !stopped_;
    lease.Release();
    if (failure) {
        // Leave nothing half-running: undo the services that did start.
        co_await StopAsync(token);
        std::rethrow_exception(failure);
    }
    if (complete) {
        FireSafely(logger_, "started", [&] { lifetime_.NotifyStarted(); });
    }
}

boost::asio::awaitable<void> Host::StopAsync(Async::CancelToken token) {
    Async::CancelToken none;
    auto lease = co_await gate_.AcquireAsync(none);
    if (stopped_) {
        co_return;
    }
    stopped_ = true;
    auto firstFailure = FireSafely(logger_, "stopping", [&] { lifetime_.StopApplication(); });
    auto timeout = Async::CancelSource::CreateLinked({token});
    timeout.CancelAfter(options_.ShutdownTimeout, clock_);
    while (startedCount_ > 0) {
        auto index = --startedCount_;
        try {
            auto stopToken = timeout.Token();
            co_await services_[index]->StopAsync(stopToken);
        } catch (...) {
            LogHostedServiceStopFailed(logger_, std::current_exception(), index);
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    }
    auto stoppedFailure = FireSafely(logger_, "stopped", [&] { lifetime_.NotifyStopped(); });
    if (!firstFailure) {
        firstFailure = stoppedFailure;
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

boost::asio::awaitable<void> Host::WaitForShutdownAsync() {
    auto stopping = lifetime_.ApplicationStopping();
    co_await Async::WhenCancelledAsync(stopping);
    Async::CancelToken none;
    co_await StopAsync(none);
}

boost::asio::awaitable<void> Host::RunAsync() {
    Async::CancelToken none;
    co_await StartAsync(none);
    co_await WaitForShutdownAsync();
}

}  // namespace Platform::Host
