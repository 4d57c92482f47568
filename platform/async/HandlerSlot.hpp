// HandlerSlot<Handler>: holds at most one handler, assigned (not added to) by its owner.
// Thread-safe: Set and Get may race; a caller always gets a whole handler or none.
#pragma once

#include <mutex>
#include <utility>

namespace Platform::Async {

template <class Handler>
class HandlerSlot {
public:
    void Set(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // A copy, so the call runs outside the lock; empty when nothing was set.
    [[nodiscard]] Handler Get() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }

private:
    mutable std::mutex mutex_;
    Handler handler_;
};

}  // namespace Platform::Async
