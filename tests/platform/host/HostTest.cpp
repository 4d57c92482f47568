// Host: start order, reverse stop, failures, the shutdown time-out and real termination signals.
#include "platform/async/AsyncTestSupport.hpp"
#include "support/Await.hpp"
#include "support/LineRecorder.hpp"
#include "support/RecordingLoggerProvider.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/WhenCancelled.hpp"
#include "platform/host/Host.hpp"
#include "platform/host/TerminationSignals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Platform;
using namespace Platform::Async::Testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Journal = Velmorant::Tests::Support::LineRecorder;

enum class Behaviour { Normal, FailStart, FailStop, HangStop };

class RecordingService final : public Host::IHostedService {
public:
    RecordingService(std::string name, Journal& journal, Behaviour behaviour = Behaviour::Normal)
        : name_(std::move(name)), journal_(journal), behaviour_(behaviour) {}

    asio::awaitable<void> StartAsync(Async::CancelToken) override {
        journal_.Add("start " + name_);
        if (behaviour_ == Behaviour::FailStart) {
            throw std::runtime_error(name_ + " cannot start");
        }
        co_return;
    }

    asio::awaitable<void> StopAsync(Async::CancelToken token) override {
        if (behaviour_ == Behaviour::HangStop) {
            // Gives up only when the host's shutdown time-out fires.
            co_await Async::WhenCancelledAsync(token);
            journal_.Add("stop " + name_ + " timed out");
            co_return;
        }
        journal_.Add("stop " + name_);
        if (behaviour_ == Behaviour::FailStop) {
            throw std::runtime_error(name_ + " cannot stop");
        }
    }

private:
    std::string name_;
    Journal& journal_;
    Behaviour behaviour_;
};

}  // namespace

TEST(Host, StartsInOrderStopsInReverseAndOnlyOnce) {
    Journal journal;
    Host::Host host(Async::SystemClock::Instance());
    for (const char* name : {"bridge", "second", "third"}) {
        host.AddHostedService(std::make_shared<RecordingService>(name, journal));
    }
    auto lifetime = host.Lifetime();
    Await(host.StartAsync());
    EXPECT_TRUE(lifetime.ApplicationStarted().IsCancellationRequested());
    EXPECT_FALSE(lifetime.ApplicationStopping().IsCancellationRequested());
    Await(host.StopAsync());
    Await(host.StopAsync());
    EXPECT_TRUE(lifetime.ApplicationStopping().IsCancellationRequested());
    EXPECT_TRUE(lifetime.ApplicationStopped().IsCancellationRequested());
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start bridge", "start second", "start third", "stop third",
                                                         "stop second", "stop bridge"}));
}

TEST(Host, FailedStartUndoesTheServicesAlreadyStarted) {
    Journal journal;
    Host::Host host(Async::SystemClock::Instance());
    host.AddHostedService(std::make_shared<RecordingService>("first", journal));
    host.AddHostedService(std::make_shared<RecordingService>("bridge", journal, Behaviour::FailStart));
    host.AddHostedService(std::make_shared<RecordingService>("never", journal));
    EXPECT_THROW(Await(host.StartAsync()), std::runtime_error);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start first", "start bridge", "stop first"}));
    EXPECT_FALSE(host.Lifetime().ApplicationStarted().IsCancellationRequested());
    EXPECT_TRUE(host.Lifetime().ApplicationStopped().IsCancellationRequested());
}

TEST(Host, FailedStopIsLoggedAndTheOthersStillStop) {
    Journal journal;
    auto factory = std::make_shared<Log::LoggerFactory>();
    auto recorder = std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    factory->AddProvider(recorder);
    Host::Host host(Async::SystemClock::Instance(), {}, factory);
    host.AddHostedService(std::make_shared<RecordingService>("first", journal));
    host.AddHostedService(std::make_shared<RecordingService>("broken", journal, Behaviour::FailStop));
    host.AddHostedService(std::make_shared<RecordingService>("last", journal));
    Await(host.StartAsync());
    EXPECT_THROW(Await(host.StopAsync()), std::runtime_error);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start first", "start broken", "start last", "stop last",
                                                         "stop broken", "stop first"}));
    auto entries = recorder->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Category, "Platform.Host.Host");
    EXPECT_EQ(entries[0].Message, "Hosted service 1 failed to stop");
    EXPECT_EQ(entries[0].Error, "std::runtime_error: broken cannot stop");
    EXPECT_TRUE(host.Lifetime().ApplicationStopped().IsCancellationRequested());
}

TEST(Host, AThrowingStoppingCallbackDoesNotKeepServicesRunning) {
    Journal journal;
    auto factory = std::make_shared<Log::LoggerFactory>();
    auto recorder = std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    factory->AddProvider(recorder);
    Host::Host host(Async::SystemClock::Instance(), {.HandleTerminationSignals = false}, factory);
    host.AddHostedService(std::make_shared<RecordingService>("first", journal));
    auto registration = host.Lifetime().ApplicationStopping().Register([] { throw std::runtime_error("callback"); });
    Await(host.StartAsync());
    EXPECT_THROW(Await(host.StopAsync()), std::runtime_error);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start first", "stop first"}));
    ASSERT_EQ(recorder->Entries().size(), 1u);
    EXPECT_EQ(recorder->Entries()[0].Message, "A callback of the stopping signal failed");
    EXPECT_TRUE(host.Lifetime().ApplicationStopped().IsCancellationRequested());
}

TEST(Host, AHangingStopEndsAtTheShutdownTimeoutInVirtualTime) {
    Journal journal;
    Async::ManualClock clock;
    Host::HostOptions options;
    options.ShutdownTimeout = 30s;
    Host::Host host(clock, options);
    host.AddHostedService(std::make_shared<RecordingService>("first", journal));
    host.AddHostedService(std::make_shared<RecordingService>("stuck", journal, Behaviour::HangStop));
    Await(host.StartAsync());
    auto stopping = Start(host.StopAsync());
    clock.WaitForPending(1);
    clock.Advance(29s);
    EXPECT_EQ(journal.Lines().size(), 2u);
    clock.Advance(1s);
    stopping.get();
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"start first", "start stuck", "stop stuck timed out", "stop first"}));
}

TEST(Host, StopApplicationFromAnotherThreadEndsRun) {
    Journal journal;
    Host::Host host(Async::SystemClock::Instance(), {.HandleTerminationSignals = false});
    host.AddHostedService(std::make_shared<RecordingService>("only", journal));
    auto running = Start(host.RunAsync());
    auto startedToken = host.Lifetime().ApplicationStarted();
    Await(Async::WhenCancelledAsync(startedToken));
    std::thread([&] { host.Lifetime().StopApplication(); }).join();
    running.get();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start only", "stop only"}));
}

namespace {

// Requests the stop while it starts, as a termination signal arriving during start-up would.
class StopsDuringStart final : public Host::IHostedService {
public:
    StopsDuringStart(Host::ApplicationLifetime lifetime, Journal& journal) : lifetime_(lifetime), journal_(journal) {}
    asio::awaitable<void> StartAsync(Async::CancelToken token) override {
        journal_.Add("start slow");
        lifetime_.StopApplication();
        EXPECT_TRUE(token.IsCancellationRequested());
        co_return;
    }
    asio::awaitable<void> StopAsync(Async::CancelToken) override {
        journal_.Add("stop slow");
        co_return;
    }

private:
    Host::ApplicationLifetime lifetime_;
    Journal& journal_;
};

}  // namespace

TEST(Host, StopDuringStartStartsNothingMoreAndRunStopsWhatStarted) {
    Journal journal;
    Host::Host host(Async::SystemClock::Instance(), {.HandleTerminationSignals = false});
    host.AddHostedService(std::make_shared<RecordingService>("first", journal));
    host.AddHostedService(std::make_shared<StopsDuringStart>(host.Lifetime(), journal));
    host.AddHostedService(std::make_shared<RecordingService>("never", journal));
    Await(host.RunAsync());
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start first", "start slow", "stop slow", "stop first"}));
    EXPECT_FALSE(host.Lifetime().ApplicationStarted().IsCancellationRequested());
    EXPECT_TRUE(host.Lifetime().ApplicationStopped().IsCancellationRequested());
}

class HostSignals : public testing::TestWithParam<int> {};

TEST_P(HostSignals, TerminationSignalRequestsTheStop) {
    Journal journal;
    Host::Host host(Async::SystemClock::Instance());
    host.AddHostedService(std::make_shared<RecordingService>("bridge", journal));
    auto running = Start(host.RunAsync());
    auto startedToken = host.Lifetime().ApplicationStarted();
    Await(Async::WhenCancelledAsync(startedToken));
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    running.get();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"start bridge", "stop bridge"}));
    // A second signal while the host object still exists is caught as well, not fatal.
    auto stoppedToken = host.Lifetime().ApplicationStopped();
    EXPECT_TRUE(stoppedToken.IsCancellationRequested());
    // Waiting until it is handled keeps it from reaching a later test's host (delivery can lag the
    // kill, notably under ThreadSanitizer, which defers signals).
    const auto handled = Host::TerminationSignals::Handled();
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return Host::TerminationSignals::Handled() > handled; }));
}

TEST_P(HostSignals, ASignalThatNoHostHeardStopsTheNextOneAtOnce) {
    // Handled, not only delivered: another signal set's wake can come before the owner's.
    Host::TerminationSignals::TakeOver();
    const auto handled = Host::TerminationSignals::Handled();
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return Host::TerminationSignals::Handled() > handled; }));
    Journal journal;
    Host::Host host(Async::SystemClock::Instance());
    EXPECT_TRUE(host.Lifetime().ApplicationStopping().IsCancellationRequested());
    host.AddHostedService(std::make_shared<RecordingService>("bridge", journal));
    Await(host.RunAsync());
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{});
    // Claimed once: the host after it runs as usual.
    Host::Host next(Async::SystemClock::Instance(), {.HandleTerminationSignals = true});
    EXPECT_FALSE(next.Lifetime().ApplicationStopping().IsCancellationRequested());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HostSignals, testing::Values(SIGINT, SIGTERM, SIGQUIT), [](const testing::TestParamInfo<int>& info) {
        return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGQUIT");
    });
