// The loopback server against raw sockets: routing before the body, limits, 100-continue,
// keep-alive, bind errors, a logged handler failure, the read time-outs in virtual time, the bound
// on connections awaiting a header and a clean stop.
#include "platform/async/Delay.hpp"
#include "support/Await.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/http/AsyncFixture.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/RawHttp.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/RecordingLoggerProvider.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>

namespace Platform::Http::Testing {
namespace {
namespace asio = boost::asio;

class HttpServerTest : public AsyncFixture {
protected:
    void SetUp() override {
        loggers_.AddProvider(recorder_);
        options_.Logger = loggers_.CreateLogger(HttpServer::LogCategory);
        server_ = std::make_unique<HttpServer>(Executor(), Async::SystemClock::Instance(), options_);
        server_->MapExact("POST", "/secret/claude/permission-request",
                          [this](HttpServerRequest request, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
                              ++handled_;
                              HttpServerResponse response;
                              response.Headers.Set("Content-Type", "application/json");
                              response.Body = "echo:" + request.Body;
                              co_return response;
                          });
        server_->MapPrefix("GET", "/files/",
                           [](HttpServerRequest request, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
                               HttpServerResponse response;
                               response.Body = request.Path + "|" + request.Query;
                               co_return response;
                           });
        server_->MapExact("GET", "/throws",
                          [](HttpServerRequest, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
                              throw std::runtime_error("boom");
                              co_return HttpServerResponse{};
                          });
        server_->Start(0);
    }

    void TearDown() override { Await(server_->StopAsync()); }

    std::string Post(const std::string& path, const std::string& body, const std::string& extra = {}) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extra + "\r\n" + body;
    }

    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    Log::LoggerFactory loggers_;
    HttpServerOptions options_{
        .MaxRequestBodyBytes = 1024, .MaxConnections = 8, .RequestReadTimeout = std::chrono::seconds(30)};
    std::unique_ptr<HttpServer> server_;
    std::atomic<int> handled_{0};
};

TEST_F(HttpServerTest, RoutesByExactMethodAndPathAndByPrefix) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {Post("/secret/claude/permission-request", "{}"), 200, "echo:{}"},
        {"GET /secret/claude/permission-request HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
        {Post("/secret/Claude/permission-request", "{}"), 404, ""},
        {Post("/secret/claude/permission-request/", "{}"), 404, ""},
        {Post("/other/claude/permission-request", "{}"), 404, ""},
        {"GET /files/a/b.txt?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/files/a/b.txt|x=1"},
        {"GET /files HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
        {"GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", 500, ""},
    };
    for (const auto& c : cases) {
        RawHttp connection(server_->Port());
        connection.Send(c.request);
        auto response = connection.Read();
        EXPECT_EQ(response.Status, c.status) << c.request;
        EXPECT_EQ(response.Body, c.body) << c.request;
    }
    EXPECT_EQ(handled_, 1);
}

TEST_F(HttpServerTest, AThrowingHandlerIsAnswered500AndLoggedWithoutItsPath) {
    RawHttp connection(server_->Port());
    connection.Send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(connection.Read().Status, 500);
    const auto entries = recorder_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].EventName, "LogHandlerFailed");
    EXPECT_EQ(entries[0].Level, Log::LogLevel::Error);
    EXPECT_NE(entries[0].Error.find("boom"), std::string::npos) << entries[0].Error;
    EXPECT_EQ(entries[0].Message.find("/throws"), std::string::npos) << entries[0].Message;
}

TEST_F(HttpServerTest, KeepsTheConnectionAliveAcrossRequests) {
    RawHttp connection(server_->Port());
    for (int i = 0; i < 3; ++i) {
        connection.Send(Post("/secret/claude/permission-request", std::to_string(i)));
        EXPECT_EQ(connection.Read().Body, "echo:" + std::to_string(i));
        // A refused request without a body leaves the connection usable too.
        connection.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(connection.Read().Status, 404);
    }
    EXPECT_EQ(handled_, 3);
}

TEST_F(HttpServerTest, RefusesAnUnknownRouteWithoutReadingItsBody) {
    RawHttp connection(server_->Port());
    // Declares a huge body and never sends it: the answer must come from the headers alone.
    connection.Send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_EQ(connection.Read().Status, 404);
    EXPECT_TRUE(connection.ReadsEndOfStream());
}

TEST_F(HttpServerTest, LimitsTheBodySize) {
    {
        RawHttp connection(server_->Port());
        connection.Send("POST /secret/claude/permission-request HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
        EXPECT_EQ(connection.Read().Status, 413);
        EXPECT_TRUE(connection.ReadsEndOfStream());
    }
    {
        // Chunked, so the size shows only while reading.
        RawHttp connection(server_->Port());
        std::string chunk(800, 'a');
        connection.Send(
            "POST /secret/claude/permission-request HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "320\r\n" +
            chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n");
        EXPECT_EQ(connection.Read().Status, 413);
    }
    EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
    RawHttp connection(server_->Port());
    connection.Send(
        "POST /secret/claude/permission-request HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: "
        "100-continue\r\n\r\n");
    auto interim = connection.Read();
    EXPECT_EQ(interim.Status, 100);
    connection.Send("data");
    auto response = connection.Read();
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, "echo:data");

    // No 100 for a route that will be refused anyway.
    connection.Send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(connection.Read().Status, 404);
}

TEST_F(HttpServerTest, HonoursConnectionClose) {
    RawHttp connection(server_->Port());
    connection.Send(Post("/secret/claude/permission-request", "1", "Connection: close\r\n"));
    auto response = connection.Read();
    EXPECT_EQ(response.Status, 200);
    EXPECT_NE(response.Head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(connection.ReadsEndOfStream());
}

TEST_F(HttpServerTest, AnswersMalformedRequestsWith400) {
    RawHttp connection(server_->Port());
    connection.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(connection.Read().Status, 400);
}

TEST_F(HttpServerTest, ReportsAPortInUseDistinctly) {
    HttpServer second(Executor(), Async::SystemClock::Instance());
    try {
        second.Start(server_->Port());
        FAIL() << "bind succeeded on a taken port";
    } catch (const AddressInUseException& e) {
        EXPECT_EQ(e.ErrorNumber, EADDRINUSE);
    }
    // The caller tries another port with the same server.
    second.Start(0);
    EXPECT_NE(second.Port(), server_->Port());
    Await(second.StopAsync());
}

TEST(HttpServerStop, ClosesConnectionsAndCancelsRunningHandlers) {
    asio::thread_pool pool(2);
    HttpServer server(pool.get_executor(), Async::SystemClock::Instance());
    std::promise<void> entered;
    std::atomic<bool> sawCancel{false};
    server.MapExact("GET", "/wait",
                    [&](HttpServerRequest, Async::CancelToken stopping) -> asio::awaitable<HttpServerResponse> {
                        entered.set_value();
                        try {
                            co_await Async::DelayAsync(std::chrono::hours(1), Async::SystemClock::Instance(), stopping);
                        } catch (const Async::OperationCancelledException&) {
                            sawCancel = true;
                        }
                        co_return HttpServerResponse::Status(200);
                    });
    server.Start(0);
    RawHttp waiting(server.Port());
    waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    RawHttp idle(server.Port());
    idle.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.Read().Status, 404);
    entered.get_future().wait();

    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(waiting.ReadsEndOfStream());
    EXPECT_TRUE(idle.ReadsEndOfStream());
    EXPECT_THROW(RawHttp{server.Port()}, boost::system::system_error);
}

TEST(HttpServerLimits, ClosesAConnectionThatSendsNothing) {
    asio::thread_pool pool(2);
    HttpServer server(pool.get_executor(), Async::SystemClock::Instance(),
                      HttpServerOptions{.RequestReadTimeout = std::chrono::milliseconds(100)});
    server.Start(0);
    // Idle after connecting, and stalled half-way through a request: both are cut off, so a
    // silent client cannot hold a connection slot for good.
    RawHttp idle(server.Port());
    RawHttp stalled(server.Port());
    stalled.Send("POST /x HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(idle.ReadsEndOfStream());
    EXPECT_TRUE(stalled.ReadsEndOfStream());
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

// "/decide" answers once `decided` is set, after telling `entered` that it waits: a request past
// its header and held by its handler.
void MapDeciding(HttpServer& server, std::promise<void>& entered, Async::OneShot<void>& decided) {
    server.MapExact("GET", "/decide",
                    [entered = &entered, decided = &decided](
                        HttpServerRequest, Async::CancelToken stopping) -> asio::awaitable<HttpServerResponse> {
                        entered->set_value();
                        co_await decided->WaitAsync(stopping);
                        co_return HttpServerResponse{200, {}, "decided"};
                    });
}

TEST(HttpServerLimits, TheReadTimeOutRunsOnTheServersClockAndSparesAHandlerAwaitingItsAnswer) {
    using namespace std::chrono_literals;
    asio::thread_pool pool(2);
    Async::ManualClock clock;
    HttpServer server(pool.get_executor(), clock, HttpServerOptions{.RequestReadTimeout = 30s});
    std::promise<void> entered;
    Async::OneShot<void> decided;
    MapDeciding(server, entered, decided);
    server.Start(0);
    RawHttp deciding(server.Port());
    deciding.Send("GET /decide HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    RawHttp idle(server.Port());
    RawHttp stalled(server.Port());
    stalled.Send("POST /x HTTP/1.1\r\nHost: x\r\n");

    // Only virtual time passes here; it moves until both readers are cut off, which only the
    // read time-out can do, then ten minutes more.
    bool idleEnded = false;
    bool stalledEnded = false;
    for (int step = 0; step < 100 && !(idleEnded && stalledEnded); ++step) {
        clock.Advance(30s);
        idleEnded = idleEnded || idle.EndsWithin(100ms);
        stalledEnded = stalledEnded || stalled.EndsWithin(100ms);
    }
    EXPECT_TRUE(idleEnded);
    EXPECT_TRUE(stalledEnded);
    clock.Advance(10min);

    // A person may take minutes to decide: that connection was never reading, so it stays.
    decided.SetValue();
    auto answer = deciding.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "decided");
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

TEST(HttpServerLimits, AHeaderHasItsOwnShorterTimeOutAndTheBodyTheLongerOne) {
    using namespace std::chrono_literals;
    asio::thread_pool pool(2);
    Async::ManualClock clock;
    HttpServer server(pool.get_executor(), clock,
                      HttpServerOptions{.RequestReadTimeout = 30s, .HeaderReadTimeout = 5s});
    server.MapExact("POST", "/",
                    [](HttpServerRequest request, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
                        co_return HttpServerResponse{200, {}, "echo:" + request.Body};
                    });
    server.Start(0);
    RawHttp silent(server.Port());
    RawHttp slowBody(server.Port());
    // The interim answer shows that the header was read and routed.
    slowBody.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(slowBody.Read().Status, 100);

    auto waited = 0s;
    bool silentEnded = false;
    while (waited < 20s && !silentEnded) {
        clock.Advance(1s);
        waited += 1s;
        silentEnded = silent.EndsWithin(100ms);
    }
    EXPECT_TRUE(silentEnded);
    EXPECT_LE(waited, 6s);
    // The body is still within its own time.
    slowBody.Send("data");
    const auto answer = slowBody.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "echo:data");
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

TEST(HttpServerLimits, TheConnectionLongestAwaitingItsHeaderMakesRoomForANewOne) {
    asio::thread_pool pool(2);
    HttpServer server(pool.get_executor(), Async::SystemClock::Instance(),
                      HttpServerOptions{.MaxConnectionsAwaitingHeader = 2});
    std::promise<void> entered;
    Async::OneShot<void> decided;
    MapDeciding(server, entered, decided);
    server.MapExact("GET", "/", [](HttpServerRequest, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
        co_return HttpServerResponse{200, {}, "ok"};
    });
    server.Start(0);
    // Routed and waiting in its handler: it no longer counts.
    RawHttp deciding(server.Port());
    deciding.Send("GET /decide HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();

    RawHttp oldest(server.Port());
    RawHttp stalled(server.Port());
    stalled.Send("GET / HTTP/1.1\r\n");
    EXPECT_FALSE(oldest.EndsWithin(std::chrono::milliseconds(200)));
    RawHttp newest(server.Port());
    EXPECT_TRUE(oldest.EndsWithin(std::chrono::seconds(5)));
    EXPECT_FALSE(stalled.EndsWithin(std::chrono::milliseconds(200)));

    stalled.Send("Host: x\r\n\r\n");
    EXPECT_EQ(stalled.Read().Body, "ok");
    newest.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(newest.Read().Body, "ok");
    decided.SetValue();
    EXPECT_EQ(deciding.Read().Body, "decided");
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

TEST(HttpServerLimits, HoldsExtraConnectionsUntilOneEnds) {
    asio::thread_pool pool(2);
    HttpServer server(pool.get_executor(), Async::SystemClock::Instance(), HttpServerOptions{.MaxConnections = 1});
    server.MapExact("GET", "/", [](HttpServerRequest, Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
        co_return HttpServerResponse{200, {}, "ok"};
    });
    server.Start(0);
    auto first = std::make_unique<RawHttp>(server.Port());
    first->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(first->Read().Body, "ok");
    // The second connection sits in the listen queue while the first is kept alive ...
    auto second = std::async(std::launch::async, [&] {
        RawHttp connection(server.Port());
        connection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        return connection.Read().Body;
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // ... and is served once it ends.
    first.reset();
    EXPECT_EQ(second.get(), "ok");
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}

}  // namespace
}  // namespace Platform::Http::Testing
