// RetryAsync: the one retry loop. Runs `attempt` until it completes, waiting Backoff's delays
// between the tries. After each failure `onFailure(error, delay, attempts)` decides: it completes
// (after whatever it awaits, a log line or a reset) to try again after `delay`, or raises (often
// the error itself) to give up. The token cancels the wait with OperationCancelledException; the
// attempt watches the token itself. A time budget for the whole loop stays with onFailure.
#pragma once

#include "platform/async/Backoff.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/IClock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <type_traits>

namespace Platform::Async {

namespace Detail {
template <typename Awaitable>
struct AwaitableResult;
template <typename T>
struct AwaitableResult<boost::asio::awaitable<T>> {
    using Type = T;
};
}  // namespace Detail

//     co_return co_await RetryAsync(Backoff::Doubling(250ms, 4s), [&] { return SendOnceAsync(); },
//         [&](std::exception_ptr error, Backoff::Duration, std::size_t) -> boost::asio::awaitable<void> {
//             if (!IsTransient(error)) std::rethrow_exception(error);
//             co_return;
//         }, clock, token);
template <typename Attempt, typename OnFailure>
auto RetryAsync(Backoff backoff, Attempt attempt, OnFailure onFailure, IClock& clock, CancelToken token)
    -> boost::asio::awaitable<typename Detail::AwaitableResult<std::invoke_result_t<Attempt&>>::Type> {
    for (;;) {
        std::exception_ptr failure;
        try {
            co_return co_await attempt();
        } catch (...) {
            failure = std::current_exception();
        }
        const auto delay = backoff.Next();
        co_await onFailure(failure, delay, backoff.Attempts());
        co_await DelayAsync(delay, clock, token);
    }
}

}  // namespace Platform::Async
