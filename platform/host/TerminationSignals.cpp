// One Asio signal set for the whole process, never destroyed: while it is registered Asio keeps
// its own handler installed, so a late signal never finds the default disposition back.
#include "platform/host/TerminationSignals.hpp"

#include "platform/async/ThreadPool.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

namespace Platform::Host::TerminationSignals {

namespace {

class Listener {
public:
    explicit Listener(boost::asio::any_io_executor executor)
        : strand_(boost::asio::make_strand(executor)), signals_(strand_, SIGINT, SIGTERM, SIGQUIT) {
        Arm();
    }

    std::uint64_t Attach(ApplicationLifetime lifetime) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++lastId_;
            attached_.emplace_back(id, lifetime);
            if (!unclaimed_) return id;
            // The stop that nobody heard is this lifetime's.
            unclaimed_ = false;
        }
        lifetime.StopApplication();
        return id;
    }

    void Detach(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(attached_, [id](const auto& entry) { return entry.first == id; });
    }

    std::uint64_t Handled() const noexcept { return handled_.load(); }

private:
    void Arm() {
        signals_.async_wait(boost::asio::bind_executor(strand_, [this](boost::system::error_code ec, int) {
            if (ec) return;
            std::vector<ApplicationLifetime> lifetimes;
            {
                std::lock_guard lock(mutex_);
                for (const auto& entry : attached_) lifetimes.push_back(entry.second);
                unclaimed_ = lifetimes.empty();
                // Counted before the stops go out: whoever sees a stop sees its signal counted.
                handled_.fetch_add(1);
            }
            for (auto& lifetime : lifetimes) {
                try {
                    lifetime.StopApplication();
                } catch (...) {
                    // The host reports its own stop failures; a signal has nobody to tell.
                }
            }
            // Keep catching: a second signal during shutdown must not kill the process midway.
            Arm();
        }));
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::signal_set signals_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> handled_{0};
    bool unclaimed_ = false;  // a signal came while nothing was attached
    std::uint64_t lastId_ = 0;
    std::vector<std::pair<std::uint64_t, ApplicationLifetime>> attached_;
};

std::once_flag taken;
std::atomic<Listener*> listener{nullptr};

}  // namespace

void TakeOver() {
    std::call_once(taken, [] { listener.store(new Listener(Async::SharedExecutor())); });
}

std::uint64_t Handled() noexcept {
    auto* current = listener.load();
    return current != nullptr ? current->Handled() : 0;
}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
    if (this != &other) {
        Attachment old(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

Attachment::~Attachment() {
    if (id_ != 0) listener.load()->Detach(id_);
}

Attachment Attach(ApplicationLifetime lifetime) {
    TakeOver();
    return Attachment(listener.load()->Attach(std::move(lifetime)));
}

}  // namespace Platform::Host::TerminationSignals
