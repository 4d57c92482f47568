// TaskGroup: the one join-all, and StartInBackground, the one detached start. Work started through
// a group runs in the background; WaitAsync waits until every member has finished, those that join
// meanwhile included. A member that is not a coroutine of the group (a handler run by someone else)
// joins with TryEnter and leaves when its scope ends. A member's failure goes to the group's
// reporter. Thread-safe; the state is shared, so members may outlive the group object.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/Waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Platform::Async {

// Called with a background task's error; must not throw. Empty: the error is dropped.
using FailureReporter = std::function<void(std::exception_ptr)>;

// Runs `work` on the executor without waiting for it; its failure, if any, goes to `report`.
inline void StartInBackground(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work,
                              FailureReporter report) {
    boost::asio::co_spawn(std::move(executor), std::move(work), [report = std::move(report)](std::exception_ptr error) {
        if (error && report) report(error);
    });
}

class TaskGroup {
    struct State {
        std::mutex Mutex;
        std::size_t Running = 0;
        bool Closed = false;
        std::vector<std::shared_ptr<Detail::Waiter>> Waiters;
        FailureReporter Report;

        void Leave() {
            std::vector<std::shared_ptr<Detail::Waiter>> woken;
            {
                std::lock_guard lock(Mutex);
                if (--Running == 0) woken.swap(Waiters);
            }
            for (auto& waiter : woken) waiter->Complete({});
        }
    };

public:
    // A member for as long as it lives; move-only.
    class Scope {
    public:
        Scope(Scope&& other) noexcept : state_(std::move(other.state_)) {}
        Scope& operator=(Scope&&) = delete;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (state_) state_->Leave();
        }

    private:
        friend class TaskGroup;
        explicit Scope(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit TaskGroup(FailureReporter report = {}) : state_(std::make_shared<State>()) {
        state_->Report = std::move(report);
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // False, and the work is not run, once the group is closed.
    bool Start(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work) {
        auto scope = TryEnter();
        if (!scope) return false;
        boost::asio::co_spawn(
            std::move(executor), std::move(work),
            [state = state_, member = std::make_shared<Scope>(std::move(*scope))](std::exception_ptr error) mutable {
                if (error && state->Report) state->Report(error);
                member.reset();
            });
        return true;
    }

    // None once the group is closed.
    [[nodiscard]] std::optional<Scope> TryEnter() {
        std::lock_guard lock(state_->Mutex);
        if (state_->Closed) return std::nullopt;
        ++state_->Running;
        return Scope(state_);
    }

    // No member joins from now on; those already in go on.
    void Close() {
        std::lock_guard lock(state_->Mutex);
        state_->Closed = true;
    }

    // Until no member is left. Raises OperationCancelledException when the token fires first.
    boost::asio::awaitable<void> WaitAsync(CancelToken token = {}) {
        auto state = state_;
        auto enlist = [state](const std::shared_ptr<Detail::Waiter>& waiter) {
            std::lock_guard lock(state->Mutex);
            if (state->Running == 0) return false;
            state->Waiters.push_back(waiter);
            return true;
        };
        co_await Detail::SuspendAsync(std::move(token), enlist, Detail::WithdrawFrom(state->Mutex, state->Waiters));
    }

    [[nodiscard]] std::size_t Running() const {
        std::lock_guard lock(state_->Mutex);
        return state_->Running;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace Platform::Async
