// The error every cancellable operation of the platform raises when its token fires.
// Immutable once built; safe to share between threads.
#pragma once

#include "platform/async/CancelToken.hpp"

#include <stdexcept>

namespace Platform::Async {

// Carries the token that was observed cancelled, so a caller holding several tokens (its own
// deadline and the stopping signal) can tell which one ended the work.
class OperationCancelledException : public std::runtime_error {
public:
    explicit OperationCancelledException(CancelToken token = {})
        : std::runtime_error("The operation was cancelled."), token_(std::move(token)) {}

    const CancelToken& Token() const noexcept { return token_; }

private:
    CancelToken token_;
};

}  // namespace Platform::Async
