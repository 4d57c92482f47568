// AsyncEvent<Args...>: a multicast list of asynchronous handlers, raised by awaiting each in turn;
// Event<Args...>: the same for plain handlers. Thread-safe: subscribing, unsubscribing and raising
// may happen from any thread at once; a raise works on a snapshot of the list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Platform::Async {

template <class Handler>
class HandlerList {
public:
    // The id undoes the subscription.
    std::uint64_t Subscribe(Handler handler) {
        std::lock_guard lock(mutex_);
        const auto id = ++lastId_;
        handlers_.emplace_back(id, std::move(handler));
        return id;
    }
    void Unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
    }
    [[nodiscard]] bool HasSubscribers() const {
        std::lock_guard lock(mutex_);
        return !handlers_.empty();
    }

protected:
    std::vector<Handler> Snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<Handler> copy;
        copy.reserve(handlers_.size());
        for (const auto& entry : handlers_) copy.push_back(entry.second);
        return copy;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t lastId_ = 0;
    std::vector<std::pair<std::uint64_t, Handler>> handlers_;
};

template <class... Args>
class AsyncEvent : public HandlerList<std::function<boost::asio::awaitable<void>(Args...)>> {
public:
    // Each subscriber to its end, in subscription order; the first failure ends the raise with its
    // error. False when nobody is subscribed.
    boost::asio::awaitable<bool> InvokeAsync(Args... args) const {
        auto handlers = this->Snapshot();
        for (const auto& handler : handlers) {
            co_await handler(args...);
        }
        co_return !handlers.empty();
    }
};

template <class... Args>
class Event : public HandlerList<std::function<void(Args...)>> {
public:
    // The first handler that throws ends the raise with its error.
    bool Invoke(const Args&... args) const {
        auto handlers = this->Snapshot();
        for (const auto& handler : handlers) handler(args...);
        return !handlers.empty();
    }
};

}  // namespace Platform::Async
