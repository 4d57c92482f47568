// OneShot<T>: a result set once (a value or an exception) and awaited by any number of coroutines.
// Thread-safe: Set*, IsSet and WaitAsync may be called from any thread at any time; one mutex guards
// the result and the waiter list, and waiters resume through their own executors, never inline.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/Waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Platform::Async {

namespace Detail {

// The part of a one-shot result that does not depend on T: the "set" flag and the parked waiters.
class OneShotCore {
public:
    bool IsSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

protected:
    // Runs `store` under the lock when nothing was set yet, then wakes every waiter.
    template <typename Store>
    bool Settle(Wake wake, Store&& store) {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex_);
            if (set_) {
                return false;
            }
            std::forward<Store>(store)();
            set_ = true;
            woken.swap(waiters_);
        }
        for (auto& waiter : woken) {
            waiter->Complete({}, wake);
        }
        return true;
    }

    // A result already set wins over a token that has fired too.
    boost::asio::awaitable<void> ArriveAsync(CancelToken token) {
        if (IsSet()) {
            co_return;
        }
        auto enlist = [this](const std::shared_ptr<Waiter>& waiter) {
            std::lock_guard lock(mutex_);
            if (set_) {
                return false;
            }
            waiters_.push_back(waiter);
            return true;
        };
        auto withdraw = WithdrawFrom(mutex_, waiters_);
        co_await SuspendAsync(std::move(token), enlist, withdraw);
    }

    // Only read once set_ is true (the result is never written again after that).
    std::exception_ptr error_;
    mutable std::mutex mutex_;

private:
    bool set_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace Detail

// Several waiters are allowed: each receives its own copy of the value (so T must be copyable), or
// the same exception rethrown. A waiter arriving after the result was set gets it at once. Waiting
// does not consume the result. Destroying the OneShot while a coroutine waits on it is a bug: keep
// it alive (e.g. in a shared_ptr) until every waiter has resumed.
template <typename T>
class OneShot : public Detail::OneShotCore {
    static_assert(std::is_copy_constructible_v<T>, "every waiter receives a copy of the value");

public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // False (and the argument dropped) when a result was already set.
    bool SetValue(T value, Wake wake = Wake::Posted) {
        return Settle(wake, [&] { value_.emplace(std::move(value)); });
    }
    bool SetException(std::exception_ptr error, Wake wake = Wake::Posted) {
        return Settle(wake, [&] { error_ = std::move(error); });
    }

    // The value, or the exception that was set; raises OperationCancelledException (carrying the
    // token) when the token fires first. A result set at the same moment is not consumed by the
    // cancelled waiter, so other waiters still see it.
    boost::asio::awaitable<T> WaitAsync(CancelToken token = {}) {
        co_await ArriveAsync(std::move(token));
        // set_ is true and the result immutable from here on: reading it needs no lock.
        if (error_) {
            std::rethrow_exception(error_);
        }
        co_return *value_;
    }

private:
    std::optional<T> value_;
};

template <>
class OneShot<void> : public Detail::OneShotCore {
public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    bool SetValue(Wake wake = Wake::Posted) {
        return Settle(wake, [] {});
    }
    bool SetException(std::exception_ptr error, Wake wake = Wake::Posted) {
        return Settle(wake, [&] { error_ = std::move(error); });
    }

    boost::asio::awaitable<void> WaitAsync(CancelToken token = {}) {
        co_await ArriveAsync(std::move(token));
        if (error_) {
            std::rethrow_exception(error_);
        }
    }
};

}  // namespace Platform::Async
