// The three lifetime signals as cancellation sources.
#include "platform/host/ApplicationLifetime.hpp"

namespace Platform::Host {

ApplicationLifetime::ApplicationLifetime() : state_(std::make_shared<State>()) {}

Async::CancelToken ApplicationLifetime::ApplicationStarted() const noexcept { return state_->Started.Token(); }
Async::CancelToken ApplicationLifetime::ApplicationStopping() const noexcept { return state_->Stopping.Token(); }
Async::CancelToken ApplicationLifetime::ApplicationStopped() const noexcept { return state_->Stopped.Token(); }

void ApplicationLifetime::StopApplication() { state_->Stopping.Cancel(); }
void ApplicationLifetime::NotifyStarted() { state_->Started.Cancel(); }
void ApplicationLifetime::NotifyStopped() { state_->Stopped.Cancel(); }

}  // namespace Platform::Host
