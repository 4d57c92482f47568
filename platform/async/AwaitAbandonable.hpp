// AwaitAbandonableAsync: the one wait that gives up on its token while the work it waits for
// goes on. Safe from any coroutine; the work runs on its own, holding what it captured.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/TaskGroup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Platform::Async {

namespace Detail {

template <class T>
struct Abandonable {
    std::optional<T> Result;  // written before Done is set, read after
    OneShot<void> Done;
};

template <>
struct Abandonable<void> {
    OneShot<void> Done;
};

}  // namespace Detail

//     auto answer = co_await AwaitAbandonableAsync(
//         executor, [client, request] { return client->SendAsync(request); }, token);
// Starts `work()` (returning an awaitable) in the background on `executor` and waits for its value
// or its exception. When the token fires first this raises OperationCancelledException at once
// and the work finishes on its own: for work that cannot be cancelled cleanly (an operation whose
// cancellation through Asio's slots could outlive it), so its own bound must end it.
template <class Work>
auto AwaitAbandonableAsync(boost::asio::any_io_executor executor, Work work, CancelToken token)
    -> std::invoke_result_t<Work&> {
    using T = typename std::invoke_result_t<Work&>::value_type;
    using Shared = Detail::Abandonable<T>;
    auto shared = std::make_shared<Shared>();
    auto run = [](std::shared_ptr<Shared> shared, Work work) -> boost::asio::awaitable<void> {
        // The settle is the work's last step: the waiter resumes on its thread instead of waking another.
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::invoke(work);
            } else {
                shared->Result.emplace(co_await std::invoke(work));
            }
        } catch (...) {
            shared->Done.SetException(std::current_exception(), Wake::Deferred);
            co_return;
        }
        shared->Done.SetValue(Wake::Deferred);
    };
    StartInBackground(executor, run(shared, std::move(work)), {});
    co_await shared->Done.WaitAsync(std::move(token));
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*shared->Result);
    }
}

}  // namespace Platform::Async
