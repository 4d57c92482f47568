// A component the host starts with itself and stops with itself.
// The host calls StartAsync and StopAsync once each, from one coroutine at a time.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <boost/asio/awaitable.hpp>

namespace Platform::Host {

class IHostedService {
public:
    virtual ~IHostedService() = default;
    // The token fires when the start is abandoned (a stop requested meanwhile).
    virtual boost::asio::awaitable<void> StartAsync(Async::CancelToken token) = 0;
    // The token fires when the host's shutdown time-out has passed: finish quickly.
    virtual boost::asio::awaitable<void> StopAsync(Async::CancelToken token) = 0;
};

}  // namespace Platform::Host
