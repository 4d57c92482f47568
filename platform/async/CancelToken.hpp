// CancelToken (the observing side of a cancellation) and CancelRegistration (a callback that
// unregisters itself). Every member is safe to call from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Platform::Async {

namespace Detail {
class CancelState;
}

// A registered callback; destroying (or Reset) it unregisters the callback. When the callback is
// running on another thread at that moment, Reset waits for it to finish, so whatever the callback
// touches may be destroyed right after. On the callback's own thread it returns at once.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::weak_ptr<Detail::CancelState> state, std::uint64_t id) noexcept
        : state_(std::move(state)), id_(id) {}
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { Reset(); }

    void Reset() noexcept;

private:
    std::weak_ptr<Detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

// Cheap to copy. A default-constructed token never fires.
class CancelToken {
public:
    CancelToken() = default;
    explicit CancelToken(std::shared_ptr<Detail::CancelState> state) noexcept : state_(std::move(state)) {}

    static CancelToken None() { return {}; }

    bool IsCancellationRequested() const noexcept;
    bool CanBeCancelled() const noexcept { return state_ != nullptr; }
    // Raises OperationCancelledException carrying this token when it has fired.
    void ThrowIfCancellationRequested() const;

    // Runs the callback once, on the thread that cancels, or at once on this thread when the token
    // has already fired. A callback must not throw and must not block for long.
    [[nodiscard]] CancelRegistration Register(std::function<void()> callback) const;

    // Same source: used to tell which of several tokens fired.
    friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

private:
    std::shared_ptr<Detail::CancelState> state_;
};

}  // namespace Platform::Async
