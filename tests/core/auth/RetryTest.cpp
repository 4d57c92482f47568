// The bounded retry of transport failures: delays and window in virtual time, what is never
// retried, cancellation, and a real refused-then-listening port.
#include <gmock/gmock.h>

#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "support/Await.hpp"
#include "core/auth/AuthTestSupport.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpServer.hpp"

namespace Velmorant::Tests {
namespace {

using namespace std::chrono_literals;
using Platform::Async::ManualClock;
using Platform::Http::HttpResponse;
using ::testing::ElementsAreArray;
using Velmorant::Cli::Core::HttpClientExtensions;
using Velmorant::Cli::Core::MissingUrlSchemeException;

// An attempt that fails in transport a given number of times, recording the virtual time of
// each call; then it answers 200.
class ScriptedAttempts {
public:
    ScriptedAttempts(
        ManualClock& clock, int failures,
        std::function<void()> fail =
            [] { throw Platform::Http::HttpRequestException("Connection refused (127.0.0.1:9)"); })
        : clock_(clock), start_(clock.Now()), failures_(failures), fail_(std::move(fail)) {}

    HttpClientExtensions::Attempt Attempt() {
        return [this]() -> boost::asio::awaitable<HttpResponse> {
            bool fail = false;
            {
                std::lock_guard lock(mutex_);
                times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_));
                fail = static_cast<int>(times_.size()) <= failures_;
                changed_.notify_all();
            }
            if (fail) fail_();
            HttpResponse response;
            response.StatusCode = 200;
            co_return response;
        };
    }
    std::vector<std::chrono::milliseconds> Times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Waits (at most 10 s, a safety net) until `count` attempts have run.
    bool WaitForAttempts(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return times_.size() >= count; });
    }

private:
    ManualClock& clock_;
    ManualClock::TimePoint start_;
    int failures_;
    std::function<void()> fail_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> times_;
};

class RetryTest : public AuthFixture {
protected:
    // Runs the retry in virtual time, advancing the clock by exactly each expected delay once the
    // operation waits; a delay other than the expected one leaves the wait pending and fails.
    std::future<HttpResponse> Start(ScriptedAttempts& attempts, std::chrono::milliseconds window,
                                    Platform::Async::CancelToken token = {}) {
        return Velmorant::Tests::Support::Start(
            HttpClientExtensions::SendWithRetryAsync(attempts.Attempt(), window, clock_, token), pool_);
    }
    void Drive(ScriptedAttempts& attempts, const std::vector<std::chrono::milliseconds>& delays) {
        for (std::size_t i = 0; i < delays.size(); ++i) {
            clock_.WaitForPending(1);
            clock_.Advance(delays[i]);
            ASSERT_TRUE(attempts.WaitForAttempts(i + 2))
                << "no attempt after a delay of " << delays[i].count() << " ms";
        }
    }

    ManualClock clock_;
};

TEST_F(RetryTest, DelaysDoubleFromAQuarterSecondToFourSecondsUntilTheWindowHasPassed) {
    struct Case {
        std::chrono::milliseconds window;
        std::vector<std::chrono::milliseconds> delays;  // waits between the attempts; the last attempt raises
    };
    const Case cases[] = {
        {30s, {250ms, 500ms, 1s, 2s, 4s, 4s, 4s, 4s, 4s, 4s, 4s}},  // attempts up to 31.75 s
        {1s, {250ms, 500ms, 1s}},                                   // the refusal at 0.75 s is retried
        {750ms, {250ms, 500ms}},                                    // at 0.75 s the window has passed
        {0ms, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.count());
        ScriptedAttempts attempts(clock_, 1000);
        auto result = Start(attempts, c.window);
        Drive(attempts, c.delays);
        EXPECT_THROW(result.get(), Platform::Http::HttpRequestException);
        std::vector<std::chrono::milliseconds> expected{0ms};
        for (const auto delay : c.delays) expected.push_back(expected.back() + delay);
        EXPECT_THAT(attempts.Times(), ElementsAreArray(expected));
        EXPECT_EQ(clock_.PendingCount(), 0u);
    }
}

TEST_F(RetryTest, TheFirstAnswerEndsTheRetry) {
    ScriptedAttempts attempts(clock_, 2);
    auto result = Start(attempts, 30s);
    Drive(attempts, {250ms, 500ms});
    EXPECT_EQ(result.get().StatusCode, 200);
    EXPECT_EQ(attempts.Times().size(), 3u);
}

TEST_F(RetryTest, FailuresOtherThanTransportArePassedOnAtOnce) {
    const std::function<void()> failures[] = {
        [] { throw Platform::Http::HttpTimeoutException("timed out"); },
        [] { throw Platform::Async::OperationCancelledException(); },
        [] { throw std::runtime_error("other"); },
    };
    for (const auto& fail : failures) {
        ScriptedAttempts attempts(clock_, 1, fail);
        auto result = Start(attempts, 30s);
        try {
            (void)result.get();
            ADD_FAILURE() << "no error";
        } catch (const Platform::Http::HttpRequestException&) {
            ADD_FAILURE() << "passed on as a transport failure";
        } catch (...) {
        }
        EXPECT_EQ(attempts.Times().size(), 1u);
    }
}

TEST_F(RetryTest, CancellationEndsTheWaitAndStopsRetrying) {
    Platform::Async::CancelSource cancel;
    ScriptedAttempts attempts(clock_, 1000);
    auto result = Start(attempts, 30s, cancel.Token());
    clock_.WaitForPending(1);
    cancel.Cancel();
    EXPECT_THROW(result.get(), Platform::Async::OperationCancelledException);
    EXPECT_EQ(attempts.Times().size(), 1u);

    // A failure seen while the token is already set is passed on, not retried.
    ScriptedAttempts late(clock_, 1000);
    EXPECT_THROW(Start(late, 30s, cancel.Token()).get(), Platform::Http::HttpRequestException);
    EXPECT_EQ(late.Times().size(), 1u);
}

TEST_F(RetryTest, APostRefusedTwiceIsSentWhenThePortStartsListening) {
    const std::uint16_t port = ClosedPort();
    Platform::Http::HttpServer server(Executor(), Platform::Async::SystemClock::Instance());
    std::mutex mutex;
    std::vector<std::string> bodies;
    server.MapExact("POST", "/api/sessions/s/evals",
                    [&](Platform::Http::HttpServerRequest request,
                        Platform::Async::CancelToken) -> boost::asio::awaitable<Platform::Http::HttpServerResponse> {
                        {
                            std::lock_guard lock(mutex);
                            bodies.push_back(request.Body);
                        }
                        co_return Platform::Http::HttpServerResponse::Status(201);
                    });

    Platform::Http::HttpClient client(Executor(), Platform::Async::SystemClock::Instance());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/sessions/s/evals";
    auto body = Platform::Http::HttpContent::Json(R"({"score":4})");
    auto result = Velmorant::Tests::Support::Start(
        HttpClientExtensions::PostWithRetryAsync(client, url, body, std::nullopt, clock_), pool_);
    clock_.WaitForPending(1);
    clock_.Advance(250ms);
    clock_.WaitForPending(1);
    server.Start(port);
    clock_.Advance(500ms);
    EXPECT_EQ(result.get().StatusCode, 201);
    EXPECT_EQ(bodies, std::vector<std::string>{R"({"score":4})"});
    Await(server.StopAsync());
}

TEST_F(RetryTest, AnErrorStatusIsReturnedAtOnce) {
    TestServer server(Executor(), std::nullopt, [](const TestRequest&) { return Json(503, "busy"); });
    Platform::Http::HttpClient client(Executor(), Platform::Async::SystemClock::Instance());
    const auto response =
        Run(HttpClientExtensions::GetWithRetryAsync(client, Url(server) + "/api/x", std::nullopt, clock_));
    EXPECT_EQ(response.StatusCode, 503);
    EXPECT_EQ(response.Body, "busy");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(clock_.PendingCount(), 0u);
}

TEST_F(RetryTest, ARequestUrlWithoutSchemeRaisesBeforeAnythingIsSent) {
    Platform::Http::HttpClient client(Executor(), Platform::Async::SystemClock::Instance());
    for (const char* url : {"tessarine.example/api", "/api/x", "file:///tmp/x"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW((void)Run(HttpClientExtensions::GetWithRetryAsync(client, url, std::nullopt, clock_)),
                     MissingUrlSchemeException);
        EXPECT_THROW((void)Run(HttpClientExtensions::PostWithRetryAsync(
                         client, url, Platform::Http::HttpContent::Text("x"), std::nullopt, clock_)),
                     MissingUrlSchemeException);
    }
}

}  // namespace
}  // namespace Velmorant::Tests
