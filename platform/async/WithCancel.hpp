// WithCancel: lets a CancelToken cancel one pending Asio operation (it completes with
// operation_aborted). Safe to cancel from any thread; the signal is emitted on the operation's
// executor, serialised with the operation's start and completion.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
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
        std::move(op)(boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(executor, std::move(finish))));
        binding->MarkStarted();
        auto registration = token.Register([binding, executor] {
            boost::asio::post(executor, [binding] { binding->Request(); });
        });
        binding->Attach(std::move(registration));
    }
};

} // namespace Detail

//     co_await WithCancel(token, socket.async_read_some(buffer, asio::deferred), asio::use_awaitable);
// `op` is a deferred operation. A token that fired before the start still cancels it, and a token
// firing after the completion touches nothing. Declare the I/O object before the call so that it
// outlives the operation.
template <typename Op, typename CompletionToken>
auto WithCancel(CancelToken token, Op&& op, CompletionToken&& completion) {
    using Signature = boost::asio::completion_signature_of_t<std::decay_t<Op>>;
    return boost::asio::async_initiate<CompletionToken, Signature>(
        Detail::WithCancelInitiation<std::decay_t<Op>>{}, completion, std::move(token), std::forward<Op>(op));
}

} // namespace Platform::Async
