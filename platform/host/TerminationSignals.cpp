// One Asio signal set for the whole process, never destroyed: while it is registered Asio keeps
// its own handler installed, even after a host's own set is cleared (which would otherwise put the
// default disposition back and let a late signal kill the process).
#include "platform/host/TerminationSignals.hpp"

#include "platform/async/ThreadPool.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace Platform::Host::TerminationSignals {

namespace {

class Listener {
public:
    explicit Listener(boost::asio::any_io_executor executor)
        : strand_(boost::asio::make_strand(executor)), signals_(strand_, SIGINT, SIGTERM, SIGQUIT) {
        Arm();
    }

    void Attach(ApplicationLifetime lifetime) {
        {
            std::lock_guard lock(mutex_);
            if (!requested_.load()) {
                lifetimes_.push_back(lifetime);
                return;
            }
        }
        lifetime.StopApplication();
    }

    bool Requested() const noexcept { return requested_.load(); }

private:
    void Arm() {
        signals_.async_wait(boost::asio::bind_executor(strand_, [this](boost::system::error_code ec, int) {
            if (ec) return;
            std::vector<ApplicationLifetime> lifetimes;
            {
                std::lock_guard lock(mutex_);
                requested_.store(true);
                lifetimes = lifetimes_;
            }
            for (auto& lifetime : lifetimes) {
                try {
                    lifetime.StopApplication();
                } catch (...) {
                    // The host reports its own stop failures; a signal has nobody to tell.
                }
            }
            Arm();
        }));
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::signal_set signals_;
    std::mutex mutex_;
    std::atomic<bool> requested_{false};
    std::vector<ApplicationLifetime> lifetimes_;
};

std::once_flag taken;
std::atomic<Listener*> listener{nullptr};

}  // namespace

void TakeOver() {
    std::call_once(taken, [] { listener.store(new Listener(Async::SharedExecutor())); });
}

bool Requested() noexcept {
    auto* current = listener.load();
    return current != nullptr && current->Requested();
}

void Attach(ApplicationLifetime lifetime) {
    if (auto* current = listener.load()) current->Attach(std::move(lifetime));
}

}  // namespace Platform::Host::TerminationSignals
