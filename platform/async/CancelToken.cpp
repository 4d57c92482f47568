// Callback bookkeeping of cancellation: runs callbacks outside the lock so a callback may register,
// unregister or cancel other sources without deadlocking.
#include "platform/async/CancelToken.hpp"

#include "platform/async/CancelState.hpp"
#include "platform/async/OperationCancelledException.hpp"

namespace Platform::Async {

namespace Detail {

std::uint64_t CancelState::Add(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!IsCancelled()) {
            auto id = nextId_++;
            callbacks_.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancelState::Remove(std::uint64_t id) noexcept {
    std::unique_lock lock(mutex_);
    if (callbacks_.erase(id) != 0) {
        return;
    }
    // Already taken by Cancel: wait until it has run unless we are that callback.
    if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
        callbackDone_.wait(lock, [&] { return runningId_ != id; });
    }
}

bool CancelState::Cancel() {
    std::unique_lock lock(mutex_);
    if (IsCancelled()) {
        return false;
    }
    cancelled_.store(true, std::memory_order_release);
    std::exception_ptr firstError;
    while (!callbacks_.empty()) {
        auto node = callbacks_.extract(callbacks_.begin());
        runningId_ = node.key();
        runningThread_ = std::this_thread::get_id();
        lock.unlock();
        try {
            node.mapped()();
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
        lock.lock();
        runningId_ = 0;
        callbackDone_.notify_all();
    }
    lock.unlock();
    // Every callback has run; a failing one is reported rather than swallowed.
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    return true;
}

}  // namespace Detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        Reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void CancelRegistration::Reset() noexcept {
    if (id_ != 0) {
        if (auto state = state_.lock()) {
            state->Remove(id_);
        }
        id_ = 0;
    }
    state_.reset();
}

bool CancelToken::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancelToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) {
        throw OperationCancelledException(*this);
    }
}

CancelRegistration CancelToken::Register(std::function<void()> callback) const {
    if (!state_) {
        return {};
    }
    auto id = state_->Add(std::move(callback));
    if (id == 0) {
        return {};
    }
    return CancelRegistration(state_, id);
}

}  // namespace Platform::Async
