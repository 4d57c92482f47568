// Delays in virtual and real time, and the Asio cancellation adapter on real timers and sockets.
#include "AsyncTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/PeriodicTimer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/async/WithCancel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> DelayAndRecord(IClock::Duration delay, IClock& clock, std::mutex& mutex,
                                     std::vector<std::string>& log, std::string name) {
    CancelToken none;
    co_await DelayAsync(delay, clock, none);
    std::lock_guard lock(mutex);
    log.push_back(name);
}

// Two connected sockets on 127.0.0.1.
struct LoopbackPair {
    explicit LoopbackPair(asio::io_context& context) : client(context), server(context) {
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
};

}  // namespace

TEST(DelayAsync, LongDelaysCompleteInDeadlineOrderInVirtualTime) {
    ManualClock clock;
    std::mutex mutex;
    std::vector<std::string> log;
    // A single-threaded context makes the order of resumption the order of completion.
    asio::io_context context;
    auto executor = context.get_executor();
    asio::co_spawn(executor, DelayAndRecord(30min, clock, mutex, log, "30min"), asio::detached);
    asio::co_spawn(executor, DelayAndRecord(90s, clock, mutex, log, "90s"), asio::detached);
    asio::co_spawn(executor, DelayAndRecord(30s, clock, mutex, log, "30s-a"), asio::detached);
    asio::co_spawn(executor, DelayAndRecord(30s, clock, mutex, log, "30s-b"), asio::detached);
    context.poll();
    ASSERT_EQ(clock.PendingCount(), 4u);
    const auto start = clock.Now();
    EXPECT_TRUE(clock.HasPendingAt(start + 90s));
    EXPECT_FALSE(clock.HasPendingAt(start + 60s));

    clock.Advance(29s);
    context.poll();
    EXPECT_TRUE(log.empty());
    clock.Advance(61s);
    context.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"30s-a", "30s-b", "90s"}));
    EXPECT_FALSE(clock.HasPendingAt(start + 90s));
    clock.Advance(30min);
    context.poll();
    EXPECT_EQ(log.back(), "30min");
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST(DelayAsync, CancelledVirtualDelayRaisesWithTheToken) {
    ManualClock clock;
    CancelSource source;
    auto waiting = Start(DelayAsync(30min, clock, source.Token()));
    clock.WaitForPending(1);
    source.Cancel();
    EXPECT_TRUE(CancelledBy([&] { waiting.get(); }, source.Token()));
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST(DelayAsync, PastDeadlineAndFiredTokenNeedNoWait) {
    ManualClock clock;
    EXPECT_NO_THROW(Await(DelayAsync(0s, clock, CancelToken{})));
    CancelSource fired;
    fired.Cancel();
    EXPECT_THROW(Await(DelayAsync(1s, clock, fired.Token())), OperationCancelledException);
}

TEST(DelayAsync, RealTimeDelayCompletes) {
    auto before = SystemClock::Instance().Now();
    Await(DelayAsync(20ms, SystemClock::Instance(), CancelToken{}));
    EXPECT_GE(SystemClock::Instance().Now() - before, 20ms);
}

TEST(DelayAsync, RealTimeDelayEndsWhenItsTokenFires) {
    CancelSource source;
    auto waiting = Start(DelayAsync(1h, SystemClock::Instance(), source.Token()));
    source.CancelAfter(10ms, SystemClock::Instance());
    EXPECT_THROW(waiting.get(), OperationCancelledException);
}

TEST(PeriodicTimer, TicksEveryPeriodAndCollapsesMissedTicks) {
    ManualClock clock;
    PeriodicTimer timer(7s, clock);
    auto first = Start(timer.WaitForNextTickAsync());
    clock.WaitForPending(1);
    clock.Advance(7s);
    EXPECT_TRUE(first.get());
    // Three periods pass while nobody waits: one immediate tick, then the next on the grid.
    clock.Advance(21s);
    EXPECT_TRUE(Await(timer.WaitForNextTickAsync()));
    auto next = Start(timer.WaitForNextTickAsync());
    clock.WaitForPending(1);
    clock.Advance(7s);
    EXPECT_TRUE(next.get());
}

TEST(PeriodicTimer, StopEndsAPendingWaitWithFalseAndTokenRaises) {
    ManualClock clock;
    PeriodicTimer timer(30s, clock);
    auto waiting = Start(timer.WaitForNextTickAsync());
    clock.WaitForPending(1);
    timer.Stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(Await(timer.WaitForNextTickAsync()));

    PeriodicTimer other(30s, clock);
    CancelSource source;
    auto cancelled = Start(other.WaitForNextTickAsync(source.Token()));
    clock.WaitForPending(1);
    source.Cancel();
    EXPECT_THROW(cancelled.get(), OperationCancelledException);
}

namespace {

asio::awaitable<boost::system::error_code> WaitTimerAsync(IClock::Duration duration, CancelToken token) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    boost::system::error_code ec;
    auto completion = asio::redirect_error(asio::use_awaitable, ec);
    auto wait = timer.async_wait(asio::deferred);
    co_await WithCancel(token, std::move(wait), completion);
    co_return ec;
}

}  // namespace

TEST(WithCancel, TokenAbortsAPendingTimerWhetherItFiresBeforeOrDuringTheWait) {
    struct Case {
        const char* name;
        bool cancelBeforeStart;
    };
    for (const auto& c : {Case{"before start", true}, Case{"while pending", false}}) {
        CancelSource source;
        if (c.cancelBeforeStart) {
            source.Cancel();
        }
        auto waiting = Start(WaitTimerAsync(1h, source.Token()));
        if (!c.cancelBeforeStart) {
            source.CancelAfter(5ms, SystemClock::Instance());
        }
        EXPECT_EQ(waiting.get(), asio::error::operation_aborted) << c.name;
    }
}

TEST(WithCancel, CancellingTheCoroutineStillReachesTheOperation) {
    asio::io_context context;
    asio::cancellation_signal signal;
    boost::system::error_code result;
    CancelToken none;
    asio::co_spawn(context, WaitTimerAsync(1h, none),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr, boost::system::error_code ec) { result = ec; }));
    context.poll();
    signal.emit(asio::cancellation_type::terminal);
    context.run();
    EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(WithCancel, CompletedOperationIsUntouchedByALaterCancel) {
    CancelSource source;
    EXPECT_EQ(Await(WaitTimerAsync(1ms, source.Token())), boost::system::error_code{});
    source.Cancel();
    SUCCEED();
}

TEST(WithCancel, RacingCancelAndCompletionNeverHangsOrCrashes) {
    // Run under ThreadSanitizer as well: completion and cancellation land on different threads.
    std::vector<std::future<boost::system::error_code>> waits;
    std::vector<CancelSource> sources(200);
    for (auto& source : sources) {
        waits.push_back(Start(WaitTimerAsync(std::chrono::microseconds(50), source.Token())));
    }
    for (auto& source : sources) {
        source.Cancel();
    }
    for (auto& wait : waits) {
        auto ec = wait.get();
        EXPECT_TRUE(!ec || ec == asio::error::operation_aborted) << ec.message();
    }
}

TEST(WithCancel, TokenAbortsAReadOnALoopbackSocket) {
    asio::io_context context;
    LoopbackPair sockets(context);
    auto& client = sockets.client;

    CancelSource source;
    boost::system::error_code result;
    auto reader = [&]() -> asio::awaitable<void> {
        char byte = 0;
        auto completion = asio::redirect_error(asio::use_awaitable, result);
        auto read = client.async_read_some(asio::buffer(&byte, 1), asio::deferred);
        auto token = source.Token();
        co_await WithCancel(token, std::move(read), completion);
    };
    asio::co_spawn(context, reader(), asio::detached);
    context.poll();
    source.Cancel();
    context.run();
    EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(RunWithCancelAsync, ReadReturnsItsBytesOrRaisesWithTheTokenThatEndedIt) {
    asio::io_context context;
    LoopbackPair sockets(context);
    auto& client = sockets.client;
    asio::write(sockets.server, asio::buffer("x", 1));

    CancelSource source;
    std::size_t firstRead = 0;
    bool cancelled = false;
    auto reader = [&]() -> asio::awaitable<void> {
        char byte = 0;
        auto [ec, bytes] =
            co_await RunWithCancelAsync(client.async_read_some(asio::buffer(&byte, 1), asio::deferred), source.Token());
        EXPECT_FALSE(ec);
        firstRead = bytes;
        try {
            co_await RunWithCancelAsync(client.async_read_some(asio::buffer(&byte, 1), asio::deferred), source.Token());
        } catch (const OperationCancelledException& error) {
            cancelled = error.Token() == source.Token();
        }
    };
    asio::co_spawn(context, reader(), asio::detached);
    context.poll();
    source.Cancel();
    context.run();
    EXPECT_EQ(firstRead, 1u);
    EXPECT_TRUE(cancelled);
}

TEST(RunWithCancelAsync, AFiredTokenNeverStartsTheOperation) {
    CancelSource source;
    source.Cancel();
    auto wait = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await RunWithCancelAsync(timer.async_wait(asio::deferred), source.Token());
    };
    EXPECT_THROW(Await(wait()), OperationCancelledException);
}

TEST(WithTimeoutAsync, TellsTheTimeLimitFromTheCallersCancellationInVirtualTime) {
    ManualClock clock;
    auto sleeper = [&clock](IClock::Duration length) {
        return [&clock, length](CancelToken inner) -> asio::awaitable<int> {
            co_await DelayAsync(length, clock, inner);
            co_return 42;
        };
    };

    // Time runs out first.
    auto timedOut = Start(WithTimeoutAsync(sleeper(1h), 100s, clock, CancelToken{}));
    clock.WaitForPending(2);
    clock.Advance(100s);
    EXPECT_THROW(timedOut.get(), TimeoutException);
    EXPECT_EQ(clock.PendingCount(), 0u);

    // The caller cancels first: its own token, not a time-out.
    CancelSource caller;
    auto cancelled = Start(WithTimeoutAsync(sleeper(1h), 100s, clock, caller.Token()));
    clock.WaitForPending(2);
    caller.Cancel();
    EXPECT_TRUE(CancelledBy([&] { cancelled.get(); }, caller.Token()));

    // The work ends in time: its value, and the limit's timer is withdrawn.
    auto inTime = Start(WithTimeoutAsync(sleeper(10s), 100s, clock, CancelToken{}));
    clock.WaitForPending(2);
    clock.Advance(10s);
    EXPECT_EQ(inTime.get(), 42);
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST(WithTimeoutAsync, OtherFailuresAndForeignCancellationsPassThrough) {
    ManualClock clock;
    auto failing = [](CancelToken) -> asio::awaitable<void> {
        throw std::logic_error("broken");
        co_return;
    };
    EXPECT_THROW(Await(WithTimeoutAsync(failing, 1s, clock, CancelToken{})), std::logic_error);

    CancelSource other;
    other.Cancel();
    auto foreign = [&other](CancelToken) -> asio::awaitable<void> {
        other.Token().ThrowIfCancellationRequested();
        co_return;
    };
    EXPECT_TRUE(CancelledBy([&] { Await(WithTimeoutAsync(foreign, 1s, clock, CancelToken{})); }, other.Token()));
}

TEST(WithTimeoutAsync, DescribesOnlyItsOwnLimitAndLetsTheWorksTimeOutPass) {
    ManualClock clock;
    auto describe = [] { return TimeoutException("the answer took too long"); };
    auto waiting = [&clock](CancelToken inner) -> asio::awaitable<void> { co_await DelayAsync(1h, clock, inner); };
    auto timed = Start(WithTimeoutAsync(waiting, 100s, clock, describe, CancelToken{}));
    clock.WaitForPending(2);
    clock.Advance(100s);
    try {
        timed.get();
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "the answer took too long");
    }

    // A limit inside the work that strikes first is the work's own failure, told as it was.
    auto inner = [](CancelToken) -> asio::awaitable<void> {
        throw TimeoutException("the inner call's limit");
        co_return;
    };
    try {
        Await(WithTimeoutAsync(inner, 100s, clock, describe, CancelToken{}));
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "the inner call's limit");
    }
}
