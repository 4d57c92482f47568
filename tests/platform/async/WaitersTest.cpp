// WaiterSlot and WaiterLine under their owner's mutex: wake-ups, cancellation before, during and
// after a wake, admission in order. The coroutines run on an io_context polled by the test
// thread, so each step's effect is seen before the next.
#include "AsyncTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/Waiters.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
namespace asio = boost::asio;

namespace {

// How a wait ended, seen from the test thread.
struct Outcome {
    bool Done = false;
    bool Cancelled = false;
};

asio::awaitable<void> Record(asio::awaitable<void> wait, Outcome& outcome) {
    try {
        co_await std::move(wait);
    } catch (const OperationCancelledException&) {
        outcome.Cancelled = true;
    }
    outcome.Done = true;
}

void Settle(asio::io_context& context) {
    context.restart();
    context.poll();
}

// An owner as the slot expects one: its mutex guards the condition and the slot.
struct Doorbell {
    std::mutex Mutex;
    bool Open = false;
    WaiterSlot Slot;

    asio::awaitable<void> WaitAsync(CancelToken token) {
        co_await Slot.WaitAsync(
            Mutex, [this] { return Open; }, token);
    }
    // Sets the condition and wakes whoever is parked, outside the lock.
    void Ring(bool open) {
        Wakeup woken;
        {
            std::lock_guard lock(Mutex);
            Open = open;
            woken = Slot.Take();
        }
        woken.Resume();
    }
    bool Parked() {
        std::lock_guard lock(Mutex);
        return Slot.Occupied();
    }
};

enum class Step { RingShut, RingOpen, Cancel, WakeThenCancel };

struct SlotCase {
    std::string_view Name;
    bool OpenBefore;
    bool CancelBefore;
    std::vector<Step> Steps;  // each taken while the waiter is parked
    bool Cancelled;
};

const SlotCase SlotCases[] = {
    {"woken once open", false, false, {Step::RingOpen}, false},
    {"a wake is the waker's word: it goes on without looking again", false, false, {Step::RingShut}, false},
    {"cancelled while parked, it leaves the slot", false, false, {Step::Cancel}, true},
    {"a wake taken before the token fires wins", false, false, {Step::WakeThenCancel}, false},
    {"a condition met wins over a token fired before the wait", true, true, {}, false},
    {"a token fired before a wait that would park ends it", false, true, {}, true},
};

}  // namespace

TEST(WaiterSlot, EndsEachWaitAsItsWakesAndItsTokenSay) {
    for (const auto& c : SlotCases) {
        SCOPED_TRACE(c.Name);
        asio::io_context context;
        Doorbell bell;
        bell.Open = c.OpenBefore;
        CancelSource source;
        if (c.CancelBefore) {
            source.Cancel();
        }
        Outcome outcome;
        asio::co_spawn(context, Record(bell.WaitAsync(source.Token()), outcome), asio::detached);
        Settle(context);
        for (const auto step : c.Steps) {
            ASSERT_TRUE(bell.Parked());
            ASSERT_FALSE(outcome.Done);
            switch (step) {
                case Step::RingShut:
                    bell.Ring(false);
                    break;
                case Step::RingOpen:
                    bell.Ring(true);
                    break;
                case Step::Cancel:
                    source.Cancel();
                    break;
                case Step::WakeThenCancel: {
                    Wakeup woken;
                    {
                        std::lock_guard lock(bell.Mutex);
                        bell.Open = true;
                        woken = bell.Slot.Take();
                    }
                    source.Cancel();
                    woken.Resume();
                    break;
                }
            }
            Settle(context);
        }
        EXPECT_TRUE(outcome.Done);
        EXPECT_EQ(outcome.Cancelled, c.Cancelled);
        EXPECT_FALSE(bell.Parked());
    }
}

namespace {

// Calls waiting for room: each item is admitted when the room takes it.
struct Room {
    std::mutex Mutex;
    WaiterLine<int> Line;
    std::vector<int> Admitted;

    std::shared_ptr<WaiterLine<int>::Place> Join(int item) {
        std::lock_guard lock(Mutex);
        return Line.Join(item);
    }
    asio::awaitable<void> WaitAsync(std::shared_ptr<WaiterLine<int>::Place> place, CancelToken token) {
        co_await Line.WaitAsync(Mutex, *place, token);
    }
    void Admit(std::size_t count) {
        std::vector<Wakeup> wake;
        {
            std::lock_guard lock(Mutex);
            Line.AdmitWhile(
                [&](int& item) {
                    if (count == 0) {
                        return false;
                    }
                    --count;
                    Admitted.push_back(item);
                    return true;
                },
                wake);
        }
        for (auto& woken : wake) {
            woken.Resume();
        }
    }
};

}  // namespace

TEST(WaiterLine, AdmitsInJoinOrderAndWakesExactlyTheHoldersAdmitted) {
    asio::io_context context;
    Room room;
    std::vector<std::shared_ptr<WaiterLine<int>::Place>> places;
    for (int item = 1; item <= 6; ++item) {
        places.push_back(room.Join(item));
    }
    CancelSource fired;
    fired.Cancel();
    CancelSource leaving;
    // 1, 2 and 5 wait; 3 waits with a token that has fired already (it keeps its place); 4
    // leaves while parked; 6 never waits.
    Outcome outcomes[5];
    const CancelToken tokens[5] = {{}, {}, fired.Token(), leaving.Token(), {}};
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(context, Record(room.WaitAsync(places[i], tokens[i]), outcomes[i]), asio::detached);
    }
    Settle(context);
    EXPECT_TRUE(outcomes[2].Done && outcomes[2].Cancelled);

    room.Admit(3);
    Settle(context);
    EXPECT_EQ(room.Admitted, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(outcomes[0].Done && outcomes[1].Done);
    EXPECT_FALSE(outcomes[3].Done || outcomes[4].Done) << "a holder woken before its item was admitted";

    leaving.Cancel();
    Settle(context);
    EXPECT_TRUE(outcomes[3].Done && outcomes[3].Cancelled);
    room.Admit(10);
    Settle(context);
    EXPECT_EQ(room.Admitted, (std::vector<int>{1, 2, 3, 5, 6})) << "the place left while parked is admitted";
    EXPECT_TRUE(outcomes[4].Done && !outcomes[4].Cancelled);
    for (std::size_t i = 0; i < places.size(); ++i) {
        EXPECT_EQ(places[i]->Admitted(), i != 3) << "place " << i + 1;
    }
}

TEST(WaiterLine, DroppingTheLineEndsTheWaitsUnadmitted) {
    asio::io_context context;
    Room room;
    auto parked = room.Join(1);
    auto late = room.Join(2);
    Outcome first;
    asio::co_spawn(context, Record(room.WaitAsync(parked, {}), first), asio::detached);
    Settle(context);
    ASSERT_FALSE(first.Done);
    std::vector<Wakeup> wake;
    {
        std::lock_guard lock(room.Mutex);
        room.Line.DropAll(wake);
        EXPECT_TRUE(room.Line.Empty());
    }
    for (auto& woken : wake) {
        woken.Resume();
    }
    Outcome second;
    asio::co_spawn(context, Record(room.WaitAsync(late, {}), second), asio::detached);
    Settle(context);
    EXPECT_TRUE(first.Done && !first.Cancelled);
    EXPECT_TRUE(second.Done && !second.Cancelled);
    EXPECT_FALSE(parked->Admitted() || late->Admitted());
    room.Admit(10);
    EXPECT_TRUE(room.Admitted.empty());
}
