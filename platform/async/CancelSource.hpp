// CancelSource: the owning side of a cancellation, with linking and cancel-after.
// Every member is safe to call from any thread; moving a source is not (own it in one place).
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"

#include <memory>
#include <vector>

namespace Platform::Async {

class CancelSource {
public:
    CancelSource();
    // Fires when any parent fires (at once when one already has), or when cancelled itself.
    static CancelSource CreateLinked(const std::vector<CancelToken>& parents);

    CancelSource(CancelSource&&) noexcept = default;
    CancelSource& operator=(CancelSource&& other) noexcept;
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;
    // Releases the links and any pending cancel-after; does not fire the token.
    ~CancelSource();

    CancelToken Token() const noexcept { return CancelToken(state_); }
    bool IsCancellationRequested() const noexcept;

    // Runs the callbacks on this thread before returning.
    void Cancel();
    // Fires after the delay as measured by the clock; a later call replaces the pending one.
    void CancelAfter(IClock::Duration delay, IClock& clock);

private:
    void StopTimer() noexcept;

    std::shared_ptr<Detail::CancelState> state_;
    std::vector<CancelRegistration> parentLinks_;
    std::shared_ptr<Detail::CancelState> timerStop_;
    CancelRegistration timerStopLink_;
};

}  // namespace Platform::Async
