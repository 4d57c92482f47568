// Opening a client connection: resolve, connect, an optional proxy tunnel (CONNECT), TLS.
// Also the abort and deadline guard that every client operation runs under. Internal to
// platform/http. An OperationGuard and everything it aborts are touched only on its strand.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/http/ProxySettings.hpp"
#include "platform/http/detail/AnyStream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Platform::Http::Detail {

// Owns the time-out and the caller's cancellation of one operation. Either of them closes
// whatever the operation is waiting on (set through AbortHook), so any pending step ends.
// The time-out runs on `clock`, which must outlive the guard's time-out.
class OperationGuard : public std::enable_shared_from_this<OperationGuard> {
public:
    OperationGuard(asio::strand<asio::any_io_executor> strand, Async::IClock& clock);

    asio::strand<asio::any_io_executor>& Strand() { return strand_; }

    // Call on the caller's side before the work is spawned on the strand. A zero time-out means none.
    void Arm(std::chrono::milliseconds timeout, Async::CancelToken cancel);
    // Call on the strand when the work ends; late time-outs and cancellations then do nothing.
    void Finish();

    // Turns a failure of the work into the exception the caller sees: a time-out or a
    // cancellation wins over whatever transport error the abort caused.
    [[nodiscard]] std::exception_ptr Translate(std::exception_ptr error) const;
    // Throws now when the operation was aborted already.
    void ThrowIfAborted() const;

    void SetAbort(std::function<void()> onAbort);
    void ClearAbort();

    [[nodiscard]] bool Aborted() const { return timedOut_ || cancelled_; }

private:
    void Abort();

    asio::strand<asio::any_io_executor> strand_;
    Async::IClock& clock_;
    // Fired by Finish, so a time-out still pending on the clock is dropped; none without one, as
    // for each message of a WebSocket.
    std::optional<Async::CancelSource> deadlineStop_;
    std::chrono::milliseconds timeout_{0};
    Async::CancelToken cancel_;
    Async::CancelRegistration cancelRegistration_;
    std::function<void()> onAbort_;
    bool timedOut_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};

// Sets the guard's abort action for the life of one step.
class AbortHook {
public:
    AbortHook(OperationGuard& guard, std::function<void()> onAbort) : guard_(guard) {
        guard_.SetAbort(std::move(onAbort));
        guard_.ThrowIfAborted();
    }
    ~AbortHook() { guard_.ClearAbort(); }
    AbortHook(const AbortHook&) = delete;
    AbortHook& operator=(const AbortHook&) = delete;

private:
    OperationGuard& guard_;
};

struct Connection {
    explicit Connection(AnyStream stream) : Stream(std::move(stream)) {}
    AnyStream Stream;
    Async::IClock::TimePoint IdleSince{};
    // Names its current stay in the pool, for the idle wait that outlives it.
    std::uint64_t IdleSerial = 0;
};

// Direct, or through the proxy. With a proxy, a TLS target always gets a CONNECT tunnel; a
// plain target gets one only when `tunnelPlain` (WebSocket), else the caller speaks to the proxy.
// `tls` is required for a TLS target. Failures throw HttpRequestException (or abort).
asio::awaitable<std::unique_ptr<Connection>> OpenConnectionAsync(const HttpUrl& target,
                                                                 const std::optional<ProxyEndpoint>& proxy,
                                                                 bool tunnelPlain, asio::ssl::context* tls,
                                                                 OperationGuard& guard);

// A client TLS context: peer verification against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), TLS 1.2 at least.
std::shared_ptr<asio::ssl::context> MakeClientTlsContext();

}  // namespace Platform::Http::Detail
