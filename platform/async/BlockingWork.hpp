// RunBlockingAsync: runs a blocking call (file-tree copies and deletions, small file rewrites) on a
// few threads of its own, so the shared pool's threads never block. Safe from any coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace Platform::Async {

namespace Detail {
template <typename Result>
struct BlockingSignature {
    using Type = void(std::exception_ptr, Result);
};
template <>
struct BlockingSignature<void> {
    using Type = void(std::exception_ptr);
};

// Few threads: the work is disk-bound, and a burst of it should queue rather than start threads.
inline constexpr std::size_t BlockingThreadCount = 4;

// Never destroyed: work on the shared pool may still hand calls over while static objects are
// being destroyed at exit, and a destroyed pool would be posted into.
inline boost::asio::thread_pool& BlockingPool() {
    static auto* pool = new boost::asio::thread_pool(BlockingThreadCount);
    return *pool;
}
// Posts the completion to the awaiting side's executor from a blocking worker. The awaiter may end
// and destroy that executor's context as soon as the completion runs, so the completion waits at a
// gate until the worker is out of the post, and the work guard ends on the context it guards.
template <typename Guard, typename Completion>
void HandBack(Guard resume, Completion completion) {
    auto gate = std::make_shared<std::mutex>();
    std::unique_lock held(*gate);
    auto executor = resume.get_executor();
    boost::asio::post(executor, [gate, resume = std::move(resume), completion = std::move(completion)]() mutable {
        { std::lock_guard passed(*gate); }
        std::move(completion)();
    });
}
}  // namespace Detail

// The call's result (or its exception) is handed back on the awaiting coroutine's executor. The
// call itself cannot be interrupted: give it a CancelToken of its own to check between steps.
// Plain handlers, no coroutine: g++ 12 mishandles the lifetimes of captures in coroutine lambdas.
// For the same reason a caller's call object should only capture by reference.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlockingAsync(F call) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<F&>;
    constexpr bool IsVoid = std::is_void_v<Result>;
    using Signature = typename Detail::BlockingSignature<Result>::Type;
    auto initiation = [](auto handler, F work) {
        auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(Detail::BlockingPool(),
                   [handler = std::move(handler), work = std::move(work), resume = std::move(resume)]() mutable {
                       std::exception_ptr error;
                       if constexpr (IsVoid) {
                           try {
                               work();
                           } catch (...) {
                               error = std::current_exception();
                           }
                           Detail::HandBack(std::move(resume), [handler = std::move(handler), error]() mutable {
                               std::move(handler)(error);
                           });
                       } else {
                           std::optional<Result> value;
                           try {
                               value.emplace(work());
                           } catch (...) {
                               error = std::current_exception();
                           }
                           Detail::HandBack(std::move(resume),
                                            [handler = std::move(handler), error, value = std::move(value)]() mutable {
                                                std::move(handler)(error, value ? std::move(*value) : Result{});
                                            });
                       }
                   });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation), asio::use_awaitable,
                                                                           std::move(call));
}

}  // namespace Platform::Async
