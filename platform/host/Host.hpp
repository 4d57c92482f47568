// Host: hosted services started in order and stopped in reverse, the application lifetime, the
// logger factory and the termination signals. Start, stop and wait may be called from any
// coroutine (the host serialises them); add services before starting.
#pragma once

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/IClock.hpp"
#include "platform/host/ApplicationLifetime.hpp"
#include "platform/host/IHostedService.hpp"
#include "platform/host/TerminationSignals.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/LoggerFactory.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace Platform::Host {

struct HostOptions {
    // How long the hosted services together get to stop before their stop token fires.
    std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(30);
    // Attach to the process's termination signals (TerminationSignals): SIGINT, SIGTERM and
    // SIGQUIT request the stop.
    bool HandleTerminationSignals = true;
};

inline constexpr std::string_view HostLogCategory = "Platform.Host.Host";

// No dependency injection: the owner constructs the components and adds the hosted ones.
// SIGINT, SIGTERM and SIGQUIT request the stop from the host's construction on.
class Host {
public:
    // Without a factory the host makes its own, filtering at Information, with no provider. The
    // clock measures the shutdown time-out and must outlive the host.
    explicit Host(Async::IClock& clock, HostOptions options = {},
                  std::shared_ptr<Log::LoggerFactory> loggerFactory = nullptr);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();

    ApplicationLifetime& Lifetime() noexcept { return lifetime_; }
    Log::LoggerFactory& LoggerFactory() noexcept { return *loggerFactory_; }
    std::shared_ptr<Log::LoggerFactory> SharedLoggerFactory() const noexcept { return loggerFactory_; }

    void AddHostedService(std::shared_ptr<IHostedService> service);

    // Starts the services in order. When one fails, those already started are stopped in reverse
    // and the error is raised. A stop requested meanwhile ends the start quietly after the service
    // under way (ApplicationStarted then never fires).
    boost::asio::awaitable<void> StartAsync(Async::CancelToken token = {});
    // Requests the stop, then stops the started services in reverse, each even when another
    // failed; the first failure is raised afterwards. Later calls do nothing.
    boost::asio::awaitable<void> StopAsync(Async::CancelToken token = {});
    // Waits for the stopping signal, then stops.
    boost::asio::awaitable<void> WaitForShutdownAsync();
    boost::asio::awaitable<void> RunAsync();

private:
    HostOptions options_;
    Async::IClock& clock_;
    std::shared_ptr<Log::LoggerFactory> loggerFactory_;
    Log::Logger logger_;
    ApplicationLifetime lifetime_;
    Async::AsyncSemaphore gate_{1};
    std::vector<std::shared_ptr<IHostedService>> services_;
    std::size_t startedCount_ = 0;
    bool stopped_ = false;
    TerminationSignals::Attachment signals_;
};

}  // namespace Platform::Host
