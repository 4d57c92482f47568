// AsyncQueue<T>: a FIFO with an awaitable, cancellable dequeue; given a capacity, it drops its
// oldest entry when full. Built on a deque under a mutex with waiters as doorbells (no Asio channels).
// Thread-safe: any number of producers and consumers.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/Waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Platform::Async {

template <typename T>
class AsyncQueue {
public:
    static constexpr std::size_t Unbounded = std::numeric_limits<std::size_t>::max();

    struct EnqueueOutcome {
        bool Accepted = false;
        // The entry pushed out to make room, when the queue was full.
        std::optional<T> Dropped;
    };

    explicit AsyncQueue(std::size_t capacity = Unbounded) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Never blocks. After Close the item is refused (Accepted false). `wake` is how a waiting
    // reader is woken.
    EnqueueOutcome Enqueue(T item, Wake wake = Wake::Posted) {
        EnqueueOutcome outcome;
        std::shared_ptr<Detail::Waiter> reader;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return outcome;
            }
            if (items_.size() >= capacity_) {
                outcome.Dropped.emplace(std::move(items_.front()));
                items_.pop_front();
            }
            items_.push_back(std::move(item));
            outcome.Accepted = true;
            reader = TakeReader();
        }
        if (reader) {
            reader->Complete({}, wake);
        }
        return outcome;
    }

    // The oldest entry; none once the queue is closed and empty. Entries queued before Close are
    // still handed out. Raises OperationCancelledException when the token fires while waiting.
    boost::asio::awaitable<std::optional<T>> DequeueAsync(CancelToken token = {}) {
        for (;;) {
            token.ThrowIfCancellationRequested();
            // An entry already there is handed out on the caller's thread, without a hop.
            if (auto ready = TryDequeue()) {
                co_return ready;
            }
            std::optional<T> item;
            bool ended = false;
            auto enlist = [&](const std::shared_ptr<Detail::Waiter>& waiter) {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    item.emplace(std::move(items_.front()));
                    items_.pop_front();
                    return false;
                }
                if (closed_) {
                    ended = true;
                    return false;
                }
                readers_.push_back(waiter);
                return true;
            };
            auto withdraw = Detail::WithdrawFrom(mutex_, readers_);
            co_await Detail::SuspendAsync(token, enlist, withdraw);
            if (item) {
                co_return item;
            }
            if (ended) {
                co_return std::nullopt;
            }
            // Rung by Enqueue or Close: look again (another reader may have taken the entry).
        }
    }

    std::optional<T> TryDequeue() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Refuses later entries and wakes every waiting reader; buffered entries stay readable.
    void Close() {
        std::vector<std::shared_ptr<Detail::Waiter>> readers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            readers.assign(readers_.begin(), readers_.end());
            readers_.clear();
        }
        for (auto& reader : readers) {
            reader->Complete({});
        }
    }

    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool IsClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t Capacity() const noexcept { return capacity_; }

private:
    std::shared_ptr<Detail::Waiter> TakeReader() {
        if (readers_.empty()) {
            return nullptr;
        }
        auto reader = std::move(readers_.front());
        readers_.pop_front();
        return reader;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::deque<std::shared_ptr<Detail::Waiter>> readers_;
    bool closed_ = false;
};

}  // namespace Platform::Async
