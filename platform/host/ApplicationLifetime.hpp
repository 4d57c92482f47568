// ApplicationLifetime: the started, stopping and stopped signals of the application, and the
// request to stop it. A cheap handle to shared state; every member is thread-safe, and
// StopApplication may be called from any thread at any time, any number of times.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/CancelToken.hpp"

#include <memory>

namespace Platform::Host {

class ApplicationLifetime {
public:
    ApplicationLifetime();

    // Fires once every hosted service has started.
    Async::CancelToken ApplicationStarted() const noexcept;
    // The stopping signal: fires when a stop is requested (a termination signal, StopApplication
    // or the host's own stop).
    Async::CancelToken ApplicationStopping() const noexcept;
    // Fires once every hosted service has stopped.
    Async::CancelToken ApplicationStopped() const noexcept;

    void StopApplication();

    // For the host.
    void NotifyStarted();
    void NotifyStopped();

private:
    struct State {
        Async::CancelSource Started;
        Async::CancelSource Stopping;
        Async::CancelSource Stopped;
    };
    std::shared_ptr<State> state_;
};

}  // namespace Platform::Host
