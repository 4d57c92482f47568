// The one bridge from CancelToken to Asio's cancellation slots: WithCancel lets a token cancel one
// pending Asio operation, RunWithCancelAsync awaits one and raises OperationCancelledException, and
// WithTimeoutAsync bounds a piece of work by an IClock time limit. Safe to cancel from any thread;
// the signal is emitted on the operation's executor, serialised with its start and completion.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/TimeoutException.hpp"

#include <concepts>
#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Platform::Async {

namespace Detail {

class CancelBinding {
public:
    boost::asio::cancellation_slot Slot() { return signal_.slot(); }

    void MarkStarted() {
        std::lock_guard lock(mutex_);
        started_ = true;
        if (requested_ && !finished_) {
            signal_.emit(boost::asio::cancellation_type::all);
        }
    }

    void Request() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (started_ && !finished_) {
            signal_.emit(boost::asio::cancellation_type::all);
        }
    }

    void Attach(CancelRegistration registration) {
        std::unique_lock lock(mutex_);
        if (!finished_) {
            registration_ = std::move(registration);
            return;
        }
        lock.unlock();
        registration.Reset();
    }

    void Finish() {
        CancelRegistration registration;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            registration = std::move(registration_);
        }
        registration.Reset();
    }

private:
    // Recursive: an operation may complete inline from inside its cancellation handler.
    std::recursive_mutex mutex_;
    bool started_ = false;
    bool requested_ = false;
    bool finished_ = false;
    boost::asio::cancellation_signal signal_;
    CancelRegistration registration_;
};

template <typename Op>
struct WithCancelInitiation {
    template <typename Handler>
    void operator()(Handler&& handler, CancelToken token, Op op) const {
        auto executor = boost::asio::get_associated_executor(handler);
        auto binding = std::make_shared<CancelBinding>();
        auto slot = binding->Slot();
        // The caller's own cancellation (a coroutine cancelled through co_spawn) still reaches the
        // operation.
        auto outerSlot = boost::asio::get_associated_cancellation_slot(handler);
        if (outerSlot.is_connected()) {
            outerSlot.assign([binding](boost::asio::cancellation_type) { binding->Request(); });
        }
        auto finish = [binding, outerSlot, inner = std::forward<Handler>(handler)](auto&&... args) mutable {
            binding->Finish();
            if (outerSlot.is_connected()) {
                outerSlot.clear();
            }
            std::move(inner)(std::forward<decltype(args)>(args)...);
        };
        std::move(op)(
            boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(executor, std::move(finish))));
        binding->MarkStarted();
        auto registration =
            token.Register([binding, executor] { boost::asio::post(executor, [binding] { binding->Request(); }); });
        binding->Attach(std::move(registration));
    }
};

}  // namespace Detail

//     co_await WithCancel(token, socket.async_read_some(buffer, asio::deferred), asio::use_awaitable);
// `op` is a deferred operation. A token that fired before the start still cancels it, and a token
// firing after the completion touches nothing. Declare the I/O object before the call so that it
// outlives the operation.
template <typename Op, typename CompletionToken>
auto WithCancel(CancelToken token, Op&& op, CompletionToken&& completion) {
    using Signature = boost::asio::completion_signature_of_t<std::decay_t<Op>>;
    return boost::asio::async_initiate<CompletionToken, Signature>(Detail::WithCancelInitiation<std::decay_t<Op>>{},
                                                                   completion, std::move(token), std::forward<Op>(op));
}

//     auto [ec, bytes] = co_await RunWithCancelAsync(socket.async_read_some(buffer, asio::deferred), token);
// Awaits a deferred operation whose completion starts with an error code and returns every argument
// of the completion as a tuple, the error code first. Raises OperationCancelledException (carrying
// `token`) when the token has fired and the operation did not succeed; an operation that completed
// successfully in the same instant keeps its result, so no data read is lost.
template <typename Op>
auto RunWithCancelAsync(Op op, CancelToken token) {
    using Result = decltype(std::declval<Op>()(boost::asio::as_tuple(boost::asio::use_awaitable)));
    return [](Op op, CancelToken token) -> Result {
        token.ThrowIfCancellationRequested();
        auto result = co_await WithCancel(token, std::move(op), boost::asio::as_tuple(boost::asio::use_awaitable));
        const boost::system::error_code& ec = std::get<0>(result);
        if (ec && token.IsCancellationRequested()) {
            throw OperationCancelledException(token);
        }
        co_return result;
    }(std::move(op), std::move(token));
}

//     auto answer = co_await WithTimeoutAsync([&](CancelToken t) { return ReadAnswerAsync(t); }, 100s, clock,
//         [] { return TimeoutException("The server did not answer within 100 s."); }, token);
// Runs `work(innerToken)`, where the inner token fires when `token` does or once `timeout` has passed
// on `clock`. Raises what `makeTimeout()` returns (a TimeoutException or a form of it) when the time
// ran out first, OperationCancelledException (carrying `token`) when the caller cancelled; anything
// else the work raises passes through, a time-out of its own included, so only this limit is
// described by `makeTimeout`.
template <typename Work, typename MakeTimeout>
requires std::derived_from<std::invoke_result_t<MakeTimeout&>, TimeoutException>
auto WithTimeoutAsync(Work work, IClock::Duration timeout, IClock& clock, MakeTimeout makeTimeout, CancelToken token)
    -> std::invoke_result_t<Work&, CancelToken> {
    token.ThrowIfCancellationRequested();
    auto limit = CancelSource::CreateLinked({token});
    limit.CancelAfter(timeout, clock);
    auto inner = limit.Token();
    bool cancelled = false;
    try {
        co_return co_await std::invoke(work, inner);
    } catch (const OperationCancelledException&) {
        if (!inner.IsCancellationRequested()) {
            throw;
        }
        cancelled = true;
    }
    // Outside the handler: the exception object is gone and the decision rests on the tokens alone.
    if (cancelled && token.IsCancellationRequested()) {
        throw OperationCancelledException(token);
    }
    throw std::invoke(makeTimeout);
}

// As above, raising a plain TimeoutException when the time ran out first.
template <typename Work>
auto WithTimeoutAsync(Work work, IClock::Duration timeout, IClock& clock, CancelToken token)
    -> std::invoke_result_t<Work&, CancelToken> {
    return WithTimeoutAsync(
        std::move(work), timeout, clock, [] { return TimeoutException(); }, std::move(token));
}

}  // namespace Platform::Async
