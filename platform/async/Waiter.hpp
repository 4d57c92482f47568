// One suspended coroutine of a platform primitive (queue, semaphore, virtual clock): its completion
// handler and the registration of its cancel token. The owner claims a waiter under its own lock
// (by taking it out of its list); only the claimer calls Complete, and never under that lock.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/OperationCancelledException.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace Platform::Async {

// How a settle (or a hand-over) wakes the waiters. Posted: through their executors, as new work.
// Deferred: on the settling thread once its current handler returns, instead of waking another
// thread; for a settler on a latency path that returns at once (the hub's reader settling a call's
// answer or handing a command to its queue).
enum class Wake { Posted, Deferred };

}  // namespace Platform::Async

namespace Platform::Async::Detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // `executor` is where the handler resumes; it must support blocking.never (a posting executor).
    Waiter(Handler handler, boost::asio::any_io_executor executor)
        : handler_(std::move(handler)), executor_(std::move(executor)) {}

    void AttachRegistration(CancelRegistration registration) {
        std::unique_lock lock(mutex_);
        if (!completed_) {
            registration_ = std::move(registration);
            return;
        }
        lock.unlock();
        registration.Reset();
    }

    // Runs `withdraw` unless the waiter has completed, holding the waiter's lock meanwhile: once it
    // has completed, its coroutine may have resumed and destroyed the owner that `withdraw` touches.
    template <typename Withdraw>
    bool WithdrawIfPending(Withdraw& withdraw) {
        std::lock_guard lock(mutex_);
        return !completed_ && withdraw(shared_from_this());
    }

    // Resumes the waiter through its executor, never inline: a completion from inside another
    // coroutine's resumption would otherwise nest stacks without bound. Deferred from a pool
    // thread, the waiter runs on that thread once the current handler returns.
    void Complete(boost::system::error_code ec, Wake wake = Wake::Posted) {
        CancelRegistration registration;
        {
            std::lock_guard lock(mutex_);
            if (completed_) {
                return;
            }
            completed_ = true;
            registration = std::move(registration_);
        }
        registration.Reset();
        auto resume = [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); };
        if (wake == Wake::Deferred) {
            boost::asio::defer(executor_, std::move(resume));
        } else {
            boost::asio::post(executor_, std::move(resume));
        }
    }

private:
    std::mutex mutex_;
    bool completed_ = false;
    Handler handler_;
    boost::asio::any_io_executor executor_;
    CancelRegistration registration_;
};

// Once the waiter is in its owner's list: when the token fires, `withdraw(waiter)` must take it out
// of the list and return whether it did; the waiter then completes as cancelled.
template <typename Withdraw>
void ArmCancellation(const CancelToken& token, const std::shared_ptr<Waiter>& waiter, Withdraw withdraw) {
    std::weak_ptr<Waiter> weak = waiter;
    auto registration = token.Register([weak, withdraw]() mutable {
        if (auto w = weak.lock(); w && w->WithdrawIfPending(withdraw)) {
            w->Complete(boost::asio::error::operation_aborted);
        }
    });
    waiter->AttachRegistration(std::move(registration));
}

// The usual withdrawal: the waiter taken out of a list guarded by `mutex`; false when the owner
// had already claimed it. Both must outlive the wait.
template <typename Mutex, typename List>
auto WithdrawFrom(Mutex& mutex, List& list) {
    return [&mutex, &list](const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        auto it = std::find(list.begin(), list.end(), waiter);
        if (it == list.end()) {
            return false;
        }
        list.erase(it);
        return true;
    };
}

// Suspends until the waiter is completed. `enlist(waiter)` runs first, on this thread: it adds the
// waiter to the owner's list and returns true, or returns false when no wait is needed. Withdrawal
// as for ArmCancellation; a cancelled wait raises OperationCancelledException here.
template <typename Enlist, typename Withdraw>
boost::asio::awaitable<void> SuspendAsync(CancelToken token, Enlist enlist, Withdraw withdraw) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::system::error_code ec;
    auto completion = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto initiation = [&](auto handler) {
        // Once enlisted, the waiter may be completed and this coroutine resumed and destroyed on
        // another thread before this function returns: copy what is needed afterwards first.
        auto ownToken = token;
        auto ownWithdraw = withdraw;
        auto waiter = std::make_shared<Waiter>(Waiter::Handler(std::move(handler)), executor);
        if (!enlist(waiter)) {
            waiter->Complete({});
            return;
        }
        ArmCancellation(ownToken, waiter, std::move(ownWithdraw));
    };
    co_await boost::asio::async_initiate<decltype(completion), void(boost::system::error_code)>(initiation, completion);
    if (ec) {
        throw OperationCancelledException(token);
    }
}

}  // namespace Platform::Async::Detail
