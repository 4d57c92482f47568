// A waiter completed by the token's own callback.
#include "platform/async/WhenCancelled.hpp"

#include "platform/async/Waiter.hpp"

namespace Platform::Async {

boost::asio::awaitable<void> WhenCancelledAsync(CancelToken token) {
    if (token.IsCancellationRequested()) {
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::system::error_code ec;
    auto completion = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto initiation = [&](auto handler) {
        auto ownToken = token;
        auto waiter = std::make_shared<Detail::Waiter>(Detail::Waiter::Handler(std::move(handler)), executor);
        // The callback owns the waiter until the token fires (a wait on a token that never fires
        // lives as long as that token's source).
        auto registration = ownToken.Register([waiter] { waiter->Complete({}); });
        waiter->AttachRegistration(std::move(registration));
    };
    co_await boost::asio::async_initiate<decltype(completion), void(boost::system::error_code)>(initiation, completion);
}

}  // namespace Platform::Async
