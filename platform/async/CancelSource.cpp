// Linking and cancel-after on top of CancelState. The cancel-after timer holds only a weak reference
// to the source and is withdrawn when the source is destroyed, cancelled or re-armed.
#include "platform/async/CancelSource.hpp"

#include "platform/async/CancelState.hpp"

namespace Platform::Async {

CancelSource::CancelSource() : state_(std::make_shared<Detail::CancelState>()) {}

CancelSource CancelSource::CreateLinked(const std::vector<CancelToken>& parents) {
    CancelSource source;
    std::weak_ptr<Detail::CancelState> weak = source.state_;
    for (const auto& parent : parents) {
        source.parentLinks_.push_back(parent.Register([weak] {
            if (auto state = weak.lock()) {
                state->Cancel();
            }
        }));
        if (source.IsCancellationRequested()) {
            break;
        }
    }
    return source;
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
    if (this != &other) {
        StopTimer();
        state_ = std::move(other.state_);
        parentLinks_ = std::move(other.parentLinks_);
        timerStop_ = std::move(other.timerStop_);
        timerStopLink_ = std::move(other.timerStopLink_);
    }
    return *this;
}

CancelSource::~CancelSource() {
    parentLinks_.clear();
    StopTimer();
}

bool CancelSource::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancelSource::Cancel() { state_->Cancel(); }

void CancelSource::CancelAfter(IClock::Duration delay, IClock& clock) {
    StopTimer();
    if (delay <= IClock::Duration::zero()) {
        Cancel();
        return;
    }
    // The deadline is fixed now, not when the coroutine first runs, so a virtual clock advanced
    // right after this call still counts from here.
    auto deadline = clock.Now() + delay;
    auto stop = std::make_shared<Detail::CancelState>();
    timerStop_ = stop;
    timerStopLink_ = Token().Register([stop] { stop->Cancel(); });
    std::weak_ptr<Detail::CancelState> target = state_;
    clock.CallAt(deadline, CancelToken(stop), [target] {
        if (auto state = target.lock()) {
            try {
                state->Cancel();
            } catch (...) {
                // A failing callback has nobody to report to on a timer thread.
            }
        }
    });
}

void CancelSource::StopTimer() noexcept {
    timerStopLink_.Reset();
    if (timerStop_) {
        try {
            timerStop_->Cancel();
        } catch (...) {
        }
        timerStop_.reset();
    }
}

}  // namespace Platform::Async
