// WhenCancelledAsync: waits until a token fires, e.g. "until the host is told to stop".
// Safe from any coroutine. A wait on a token that never fires lasts as long as its source.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <boost/asio/awaitable.hpp>

namespace Platform::Async {

// Completes normally (it does not raise) once the token has fired.
boost::asio::awaitable<void> WhenCancelledAsync(CancelToken token);

}  // namespace Platform::Async
