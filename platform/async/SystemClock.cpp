// Real-time delays through the cancellation adapter.
#include "platform/async/SystemClock.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/async/WithCancel.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace Platform::Async {

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

IClock::TimePoint SystemClock::Now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<void> SystemClock::DelayUntilAsync(TimePoint deadline, CancelToken token) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    boost::system::error_code ec;
    auto completion = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto wait = timer.async_wait(boost::asio::deferred);
    co_await WithCancel(token, std::move(wait), completion);
    if (ec) {
        throw OperationCancelledException(token);
    }
}

void SystemClock::CallAt(TimePoint deadline, CancelToken token, std::function<void()> callback) {
    auto executor = SharedExecutor();
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    auto wait = timer->async_wait(boost::asio::deferred);
    auto handler =
        boost::asio::bind_executor(executor, [timer, callback = std::move(callback)](boost::system::error_code ec) {
            if (!ec) {
                callback();
            }
        });
    WithCancel(std::move(token), std::move(wait), std::move(handler));
}

}  // namespace Platform::Async
