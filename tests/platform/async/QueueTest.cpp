// AsyncQueue, SerialWorkQueue and AsyncSemaphore, including their cancellation and concurrency.
#include "AsyncTestSupport.hpp"

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/AsyncQueue.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SerialWorkQueue.hpp"
#include "platform/async/SystemClock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncQueue, FullQueueDropsAndReportsItsOldestEntries) {
    struct Case {
        std::size_t capacity;
        int pushes;
        std::vector<int> dropped;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {3, 2, {}, {1, 2}},
        {3, 3, {}, {1, 2, 3}},
        {3, 5, {1, 2}, {3, 4, 5}},
        {1, 3, {1, 2}, {3}},
    };
    for (const auto& c : cases) {
        AsyncQueue<int> queue(c.capacity);
        std::vector<int> dropped;
        for (int i = 1; i <= c.pushes; ++i) {
            auto outcome = queue.Enqueue(i);
            EXPECT_TRUE(outcome.Accepted);
            if (outcome.Dropped) {
                dropped.push_back(*outcome.Dropped);
            }
        }
        std::vector<int> kept;
        while (auto item = queue.TryDequeue()) {
            kept.push_back(*item);
        }
        EXPECT_EQ(dropped, c.dropped) << "capacity " << c.capacity << ", pushes " << c.pushes;
        EXPECT_EQ(kept, c.kept) << "capacity " << c.capacity << ", pushes " << c.pushes;
    }
}

TEST(AsyncQueue, WaitingReaderGetsTheNextEntry) {
    AsyncQueue<std::string> queue(1000);
    auto reading = Start(queue.DequeueAsync());
    queue.Enqueue("event");
    EXPECT_EQ(reading.get(), std::optional<std::string>("event"));
}

TEST(AsyncQueue, CancelledReadLosesNothingAndTheQueueKeepsBuffering) {
    AsyncQueue<int> queue(1000);
    for (int round = 0; round < 20; ++round) {
        CancelSource source;
        auto reading = Start(queue.DequeueAsync(source.Token()));
        source.Cancel();
        EXPECT_THROW(reading.get(), OperationCancelledException);
    }
    // After cancelled reads, entries are still buffered and come out in order.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(queue.Enqueue(i).Accepted);
    }
    EXPECT_EQ(queue.Count(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Await(queue.DequeueAsync()), std::optional<int>(i));
    }
}

TEST(AsyncQueue, CloseKeepsBufferedEntriesThenEndsReaders) {
    AsyncQueue<int> queue(10);
    queue.Enqueue(1);
    queue.Enqueue(2);
    queue.Close();
    EXPECT_FALSE(queue.Enqueue(3).Accepted);
    EXPECT_EQ(Await(queue.DequeueAsync()), std::optional<int>(1));
    EXPECT_EQ(Await(queue.DequeueAsync()), std::optional<int>(2));
    EXPECT_EQ(Await(queue.DequeueAsync()), std::nullopt);

    AsyncQueue<int> empty(10);
    auto waiting = Start(empty.DequeueAsync());
    empty.Close();
    EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(AsyncQueue, ConcurrentProducersAndConsumersDeliverEveryEntryOnce) {
    constexpr int Producers = 4;
    constexpr int PerProducer = 2000;
    constexpr int Consumers = 3;
    AsyncQueue<int> queue(AsyncQueue<int>::Unbounded);
    // The lambda outlives its coroutines: a coroutine lambda's captures live in the lambda object.
    auto consume = [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        CancelToken none;
        while (auto item = co_await queue.DequeueAsync(none)) {
            seen.push_back(*item);
        }
        co_return seen;
    };
    std::vector<std::future<std::vector<int>>> consumers;
    for (int c = 0; c < Consumers; ++c) {
        consumers.push_back(Start(consume()));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                queue.Enqueue(p * PerProducer + i);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    queue.Close();
    std::multiset<int> all;
    for (auto& consumer : consumers) {
        auto seen = consumer.get();
        all.insert(seen.begin(), seen.end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(Producers * PerProducer));
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
}

TEST(SerialWorkQueue, RunsItemsOneAtATimeInArrivalOrderAndSurvivesAFailure) {
    std::vector<std::string> errors;
    SerialWorkQueue queue([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    });
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    for (int i = 0; i < 20; ++i) {
        queue.Post([&, i]() -> asio::awaitable<void> {
            auto now = ++running;
            maxRunning = std::max(maxRunning.load(), now);
            // Suspend mid-item: the next item must still wait for this one.
            CancelToken none;
            co_await DelayAsync(1ms, SystemClock::Instance(), none);
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
            if (i == 5) {
                throw std::runtime_error("handler 5 failed");
            }
        });
    }
    queue.Close();
    EXPECT_FALSE(queue.Post([]() -> asio::awaitable<void> { co_return; }));
    Await(queue.RunAsync(CancelToken{}));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_EQ(errors, std::vector<std::string>{"handler 5 failed"});
}

TEST(SerialWorkQueue, TokenEndsTheRunnerQuietly) {
    SerialWorkQueue queue([](std::exception_ptr) { ADD_FAILURE() << "no error expected"; });
    CancelSource stopping;
    auto runner = Start(queue.RunAsync(stopping.Token()));
    std::promise<void> started;
    queue.Post([&]() -> asio::awaitable<void> {
        started.set_value();
        auto token = stopping.Token();
        co_await DelayAsync(1h, SystemClock::Instance(), token);
    });
    started.get_future().wait();
    stopping.Cancel();
    EXPECT_NO_THROW(runner.get());
}

TEST(AsyncSemaphore, PermitsGoToWaitersFirstComeFirstServed) {
    AsyncSemaphore semaphore(0);
    asio::io_context context;
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                CancelToken none;
                auto lease = co_await semaphore.AcquireAsync(none);
                order.push_back(i);
            },
            asio::detached);
        context.poll();
    }
    semaphore.Release();
    context.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

TEST(AsyncSemaphore, CancelledWaiterGivesUpItsPlaceWithoutLosingAPermit) {
    AsyncSemaphore semaphore(0);
    CancelSource source;
    auto cancelled = Start(semaphore.WaitAsync(source.Token()));
    auto patient = Start(semaphore.WaitAsync());
    source.Cancel();
    EXPECT_THROW(cancelled.get(), OperationCancelledException);
    semaphore.Release();
    EXPECT_NO_THROW(patient.get());
    EXPECT_EQ(semaphore.CurrentCount(), 0u);
}

TEST(AsyncSemaphore, OnePermitExcludesConcurrentHolders) {
    AsyncSemaphore mutex(1);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto work = [&]() -> asio::awaitable<void> {
        CancelToken none;
        for (int i = 0; i < 50; ++i) {
            auto lease = co_await mutex.AcquireAsync(none);
            if (++inside > 1) {
                overlap = true;
            }
            CancelToken none;
            co_await DelayAsync(0ms, SystemClock::Instance(), none);
            --inside;
        }
    };
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 16; ++w) {
        workers.push_back(Start(work()));
    }
    for (auto& worker : workers) {
        worker.get();
    }
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(mutex.CurrentCount(), 1u);
}
