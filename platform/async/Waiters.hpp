// WaiterSlot (at most one parked coroutine) and WaiterLine<T> (items in call order, each holder
// free to park until its item is admitted), and Wakeup, a parked coroutine taken out of either.
// Thread-safety: neither locks; every member is called under the owner's mutex, the same mutex
// the waits are given, which also guards the state their conditions read. A Wakeup is resumed
// once that mutex is released: a cancellation withdrawing the waiter takes it meanwhile.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/Waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Platform::Async {

// Move-only. Dropped unresumed, it resumes its waiter all the same (a stranded coroutine would
// keep everything its frame holds), so declare it outside the lock's scope.
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(Wakeup&& other) noexcept = default;
    Wakeup& operator=(Wakeup&& other) noexcept {
        if (this != &other) {
            Resume();
            waiter_ = std::move(other.waiter_);
        }
        return *this;
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() { Resume(); }

    explicit operator bool() const noexcept { return waiter_ != nullptr; }

    // Its wait goes on; nothing when empty or already resumed.
    void Resume(Wake wake = Wake::Posted) {
        if (auto waiter = std::move(waiter_)) {
            waiter->Complete({}, wake);
        }
    }

private:
    friend class WaiterSlot;
    template <class T>
    friend class WaiterLine;
    explicit Wakeup(std::shared_ptr<Detail::Waiter> waiter) noexcept : waiter_(std::move(waiter)) {}

    std::shared_ptr<Detail::Waiter> waiter_;
};

namespace Detail {

// Returns at once when `ready()` holds under `mutex`: that wins over a token that has fired too,
// and goes on without a trip through the executor. Otherwise `park(waiter)` (under the lock)
// leaves the waiter with its owner until a wake-up, the waker's word that it may go on; when the
// token fires first, `unpark(waiter)` (under the lock) takes it back and says whether it did.
template <class Mutex, class Ready, class Park, class Unpark>
boost::asio::awaitable<void> ParkAsync(Mutex& mutex, Ready ready, Park park, Unpark unpark, CancelToken token) {
    Mutex* guard = &mutex;
    {
        std::lock_guard lock(*guard);
        if (ready()) {
            co_return;
        }
    }
    auto enlist = [guard, &ready, &park](const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(*guard);
        if (ready()) {
            return false;
        }
        park(waiter);
        return true;
    };
    auto withdraw = [guard, unpark](const std::shared_ptr<Waiter>& waiter) mutable {
        std::lock_guard lock(*guard);
        return unpark(waiter);
    };
    co_await SuspendAsync(token, enlist, withdraw);
}

}  // namespace Detail

// One parked coroutine at most (a loop's doorbell: the writer waiting for frames, the reader for
// room). The slot must outlive a wait in it.
class WaiterSlot {
public:
    WaiterSlot() = default;
    WaiterSlot(const WaiterSlot&) = delete;
    WaiterSlot& operator=(const WaiterSlot&) = delete;

    [[nodiscard]] bool Occupied() const noexcept { return waiter_ != nullptr; }

    // The parked waiter, taken out; empty when none is parked.
    [[nodiscard]] Wakeup Take() noexcept { return Wakeup(std::move(waiter_)); }

    // Returns at once when `ready()` holds under `mutex`; otherwise parks here until a Take's
    // wake-up resumes it, and goes on without looking again (a caller that must, loops). `ready`
    // may run twice, and may take what it found when it returns true. Cancelled while parked, the
    // waiter leaves the slot and this raises OperationCancelledException. Capture plain pointers
    // or references in `ready`.
    template <class Mutex, class Ready>
    boost::asio::awaitable<void> WaitAsync(Mutex& mutex, Ready ready, CancelToken token = {}) {
        return Detail::ParkAsync(
            mutex, std::move(ready),
            [this](const std::shared_ptr<Detail::Waiter>& waiter) {
                assert(!waiter_ && "one waiter at a time");
                waiter_ = waiter;
            },
            [this](const std::shared_ptr<Detail::Waiter>& waiter) {
                if (waiter_ != waiter) {
                    return false;
                }
                waiter_.reset();
                return true;
            },
            std::move(token));
    }

private:
    std::shared_ptr<Detail::Waiter> waiter_;
};

// Items waiting for admission, first come first served (calls waiting for room in a write
// queue). An item takes its place when it joins; its holder may wait for the admission later, or
// never, and it is admitted in its turn all the same. Admission wakes exactly the holders of the
// items admitted. The line must outlive a wait in it.
template <class T>
class WaiterLine {
public:
    class Place {
    public:
        explicit Place(T item) : item_(std::move(item)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        [[nodiscard]] bool Admitted() const noexcept { return state_ == State::Admitted; }

    private:
        friend class WaiterLine;
        enum class State { InLine, Admitted, Dropped };
        T item_;
        State state_ = State::InLine;
        std::shared_ptr<Detail::Waiter> waiter_;
    };

    WaiterLine() = default;
    WaiterLine(const WaiterLine&) = delete;
    WaiterLine& operator=(const WaiterLine&) = delete;

    [[nodiscard]] bool Empty() const noexcept { return places_.empty(); }

    // A place at the back; keep it to wait for its admission.
    std::shared_ptr<Place> Join(T item) {
        auto place = std::make_shared<Place>(std::move(item));
        places_.push_back(place);
        return place;
    }

    // Admits from the front while `admit(item)` takes the item (it may move it out) and returns
    // true; the first it refuses stays first. The holders parked on those admitted go to `wake`.
    template <class Admit>
    void AdmitWhile(Admit admit, std::vector<Wakeup>& wake) {
        while (!places_.empty()) {
            auto& next = *places_.front();
            if (!admit(next.item_)) {
                break;
            }
            next.state_ = Place::State::Admitted;
            if (next.waiter_) {
                wake.push_back(Wakeup(std::move(next.waiter_)));
            }
            places_.pop_front();
        }
    }

    // Empties the line, nothing admitted; the parked holders go to `wake`, and later waits return
    // at once.
    void DropAll(std::vector<Wakeup>& wake) {
        for (auto& place : places_) {
            place->state_ = Place::State::Dropped;
            if (place->waiter_) {
                wake.push_back(Wakeup(std::move(place->waiter_)));
            }
        }
        places_.clear();
    }

    // Until `place` (joined here, kept alive by the caller) has been admitted or dropped; then
    // Admitted() tells which. Cancelled while parked, the place leaves the line unadmitted and this
    // raises OperationCancelledException; a token that fired before the wait leaves it in line.
    template <class Mutex>
    boost::asio::awaitable<void> WaitAsync(Mutex& mutex, Place& place, CancelToken token = {}) {
        Place* waiting = &place;
        return Detail::ParkAsync(
            mutex, [waiting] { return waiting->state_ != Place::State::InLine; },
            [waiting](const std::shared_ptr<Detail::Waiter>& waiter) { waiting->waiter_ = waiter; },
            [this, waiting](const std::shared_ptr<Detail::Waiter>& waiter) {
                if (waiting->waiter_ != waiter) {
                    return false;
                }
                waiting->waiter_.reset();
                waiting->state_ = Place::State::Dropped;
                std::erase_if(places_,
                              [waiting](const std::shared_ptr<Place>& queued) { return queued.get() == waiting; });
                return true;
            },
            std::move(token));
    }

private:
    std::deque<std::shared_ptr<Place>> places_;
};

}  // namespace Platform::Async
