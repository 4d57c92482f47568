// The HTTP client against real servers on 127.0.0.1: the loopback server for plain HTTP, the
// test server for TLS, and the test proxy.
#include "platform/async/SystemClock.hpp"
#include "platform/http/AsyncFixture.hpp"
#include "support/Await.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/LoopbackListener.hpp"
#include "support/TestPki.hpp"
#include "platform/http/TestProxy.hpp"
#include "platform/http/TestServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <mutex>

namespace Platform::Http::Testing {
namespace {
namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Describe(const HttpServerRequest& request) {
    auto header = [&](const char* name) { return request.Headers.TryGet(name).value_or("-"); };
    return "method=" + request.Method + "\ntarget=" + request.Target + "\nauthorization=" + header("Authorization") +
           "\ncontent-type=" + header("Content-Type") + "\nx-test=" + header("X-Test") + "\nbody=" + request.Body;
}

// Large enough to arrive in several pieces, and no two pieces alike.
std::string LargeBody() {
    std::string body;
    for (int i = 0; body.size() < 300 * 1024; ++i) body += std::to_string(i) + ",";
    return body;
}

// Answers "ok" to every request, keeping the connection alive, until told to close its side of
// every connection (a FIN, nothing more); then counts the clients that close theirs in turn.
class ClosingServer {
public:
    explicit ClosingServer(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
        state_->port = Velmorant::Tests::Support::ServeOnLoopback(
            state_->acceptor, executor, [state = state_](asio::ip::tcp::socket accepted) {
                auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
                {
                    std::lock_guard lock(state->mutex);
                    state->sockets.push_back(socket);
                }
                asio::co_spawn(socket->get_executor(), ServeAsync(state, socket), asio::detached);
            });
    }

    ~ClosingServer() {
        asio::post(state_->acceptor.get_executor(), [state = state_] {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
        });
        OnEachSocket([](asio::ip::tcp::socket& socket) {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(state_->port) + path; }

    void CloseConnections() {
        OnEachSocket([](asio::ip::tcp::socket& socket) {
            boost::system::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        });
    }

    std::size_t Accepted() const {
        std::lock_guard lock(state_->mutex);
        return state_->sockets.size();
    }
    std::size_t ClosedByClient() const {
        std::lock_guard lock(state_->mutex);
        return state_->closedByClient;
    }

private:
    struct State {
        explicit State(asio::any_io_executor executor) : acceptor(executor) {}
        asio::ip::tcp::acceptor acceptor;
        std::uint16_t port = 0;
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
        std::size_t closedByClient = 0;
    };

    static asio::awaitable<void> ServeAsync(std::shared_ptr<State> state,
                                            std::shared_ptr<asio::ip::tcp::socket> socket) {
        constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
        static const std::string Reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        std::string buffer;
        for (;;) {
            auto [readError, end] =
                co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n", AsTuple);
            if (readError) {
                if (readError == asio::error::eof && buffer.empty()) {
                    std::lock_guard lock(state->mutex);
                    ++state->closedByClient;
                }
                co_return;
            }
            buffer.erase(0, end);
            auto [writeError, written] = co_await asio::async_write(*socket, asio::buffer(Reply), AsTuple);
            (void)written;
            if (writeError) co_return;
        }
    }

    // On each socket's own strand.
    void OnEachSocket(std::function<void(asio::ip::tcp::socket&)> action) {
        std::lock_guard lock(state_->mutex);
        for (const auto& socket : state_->sockets) {
            asio::post(socket->get_executor(), [socket, action] { action(*socket); });
        }
    }

    std::shared_ptr<State> state_;
};

class HttpClientTest : public AsyncFixture {
protected:
    void SetUp() override {
        Velmorant::Tests::Support::TestPki::Get();
        StartServer(0);
    }

    void TearDown() override { Await(server_->StopAsync()); }

    void StartServer(std::uint16_t port) {
        server_ = std::make_unique<HttpServer>(Executor(), Async::SystemClock::Instance());
        for (const char* method : {"GET", "POST", "PUT"}) {
            server_->MapPrefix(method, "/", [this](HttpServerRequest request, Platform::Async::CancelToken stopping) {
                return Handle(std::move(request), stopping);
            });
        }
        server_->Start(port);
    }

    asio::awaitable<HttpServerResponse> Handle(HttpServerRequest request, Platform::Async::CancelToken stopping) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        HttpServerResponse response;
        if (request.Path.starts_with("/status/")) {
            response.StatusCode = std::stoi(request.Path.substr(8));
            response.Body = "failure body";
        } else if (request.Path.starts_with("/redirect/")) {
            response.StatusCode = std::stoi(request.Path.substr(10));
            response.Headers.Set("Location", "/landing");
        } else if (request.Path == "/loop") {
            response.StatusCode = 302;
            response.Headers.Set("Location", "/loop");
        } else if (request.Path == "/big") {
            response.Body = std::string(100, 'b');
        } else if (request.Path == "/large") {
            response.Body = LargeBody();
        } else if (request.Path == "/hang" || request.Path == "/wait") {
            // Until the server stops.
            if (request.Path == "/wait") entered_.set_value();
            try {
                co_await Platform::Async::DelayAsync(std::chrono::hours(1), Async::SystemClock::Instance(), stopping);
            } catch (const Platform::Async::OperationCancelledException&) {
            }
        } else {
            response.Body = Describe(request);
        }
        co_return response;
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    }

    std::vector<HttpServerRequest> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::unique_ptr<HttpServer> server_;
    std::mutex mutex_;
    std::vector<HttpServerRequest> requests_;
    std::promise<void> entered_;
    HttpClientOptions direct_{.Proxy = ProxySettings()};
};

TEST_F(HttpClientTest, SendsMethodsContentTypesAndBodies) {
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    struct Case {
        const char* name;
        std::function<asio::awaitable<HttpResponse>()> send;
        std::vector<std::string> expected;
    } cases[] = {
        {"get",
         [&] { return client.GetAsync(Url("/a?x=1")); },
         {"method=GET", "target=/a?x=1", "body=\n", "content-type=-"}},
        {"json",
         [&] { return client.PostAsync(Url("/j"), HttpContent::Json(R"({"a":1})")); },
         {"method=POST", "content-type=application/json; charset=utf-8", "body={\"a\":1}"}},
        {"text",
         [&] { return client.PostAsync(Url("/t"), HttpContent::Text("hi")); },
         {"content-type=text/plain; charset=utf-8", "body=hi"}},
        {"form",
         [&] {
             return client.PostAsync(Url("/f"), HttpContent::Form({{"refresh_token", "a+b/c"}, {"client_id", "x y"}}));
         },
         {"content-type=application/x-www-form-urlencoded", "body=refresh_token=a%2Bb%2Fc&client_id=x%20y"}},
    };
    for (auto& c : cases) {
        auto response = Await(c.send());
        EXPECT_EQ(response.StatusCode, 200) << c.name;
        for (const auto& text : c.expected) {
            EXPECT_THAT(response.Body + "\n", HasSubstr(text)) << c.name;
        }
    }
}

TEST_F(HttpClientTest, AppliesDefaultHeadersAndTheBaseAddress) {
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    EXPECT_THROW(Await(client.GetAsync("relative")), std::invalid_argument);
    EXPECT_THROW(Await(client.GetAsync("ftp://127.0.0.1/x")), std::invalid_argument);

    client.SetBaseAddress(Url("/prefix/"));
    client.SetDefaultHeader("Authorization", "Bearer token-1");
    client.SetDefaultHeader("X-Test", "default");
    auto absolutePath = Await(client.GetAsync("/api/attachments/a1"));
    EXPECT_THAT(absolutePath.Body, HasSubstr("target=/api/attachments/a1\n"));
    EXPECT_THAT(absolutePath.Body, HasSubstr("authorization=Bearer token-1\n"));
    EXPECT_THAT(absolutePath.Body, HasSubstr("x-test=default\n"));

    HttpRequest request;
    request.Url = "items";
    request.Headers.Set("X-Test", "mine");
    auto relative = Await(client.SendAsync(request));
    EXPECT_THAT(relative.Body, HasSubstr("target=/prefix/items\n"));
    EXPECT_THAT(relative.Body, HasSubstr("x-test=mine\n"));
    EXPECT_THAT(relative.Body, Not(HasSubstr("default")));
}

TEST_F(HttpClientTest, ReturnsErrorStatusesAndChecksThemOnRequest) {
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    auto response = Await(client.GetAsync(Url("/status/503")));
    EXPECT_EQ(response.StatusCode, 503);
    EXPECT_FALSE(response.IsSuccessStatusCode());
    try {
        response.EnsureSuccessStatusCode();
        FAIL() << "no exception";
    } catch (const HttpStatusException& e) {
        EXPECT_EQ(e.StatusCode, 503);
        EXPECT_EQ(e.Body, "failure body");
        EXPECT_THAT(e.what(), HasSubstr("503"));
    }
    EXPECT_NO_THROW(Await(client.GetAsync(Url("/ok"))).EnsureSuccessStatusCode());
}

TEST_F(HttpClientTest, ReusesAKeptAliveConnectionAndRecoversWhenTheServerDroppedIt) {
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    Await(client.GetAsync(Url("/one")));
    Await(client.GetAsync(Url("/two")));
    EXPECT_EQ(client.IdleConnectionCount(), 1u);

    // The server goes away and comes back: the pooled connection is dead, the request is not.
    const auto port = server_->Port();
    Await(server_->StopAsync());
    StartServer(port);
    auto response = Await(client.PostAsync(Url("/three"), HttpContent::Text("body")));
    EXPECT_THAT(response.Body, HasSubstr("body=body"));
    EXPECT_EQ(client.IdleConnectionCount(), 1u);
}

// A daemon idle for days must not hold the sockets its server closed meanwhile (CLOSE_WAIT), nor
// send its next request down one of them.
TEST_F(HttpClientTest, ClosesAnIdleConnectionAsSoonAsTheServerClosesItAndUsesANewOneNext) {
    ClosingServer peer(Executor());
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    EXPECT_EQ(Await(client.GetAsync(peer.Url("/one"))).Body, "ok");
    ASSERT_EQ(client.IdleConnectionCount(), 1u);

    peer.CloseConnections();
    EXPECT_TRUE(
        Velmorant::Tests::Support::WaitUntil([&] { return peer.ClosedByClient() == 1; }, std::chrono::seconds(10)))
        << "the client still holds the connection the server closed";
    EXPECT_EQ(client.IdleConnectionCount(), 0u);

    EXPECT_EQ(Await(client.GetAsync(peer.Url("/two"))).Body, "ok");
    EXPECT_EQ(peer.Accepted(), 2u);
    EXPECT_EQ(client.IdleConnectionCount(), 1u);
}

// The pool ages its idle connections by the client's clock, as every other wait does.
TEST_F(HttpClientTest, AConnectionIdleLongerThanThePoolAllowsByTheClientsClockIsNotReused) {
    ClosingServer peer(Executor());
    Platform::Async::ManualClock clock;
    HttpClientOptions options = direct_;
    HttpClient client(Executor(), clock, options);
    EXPECT_EQ(Await(client.GetAsync(peer.Url("/one"))).Body, "ok");
    clock.Advance(options.PooledConnectionIdleTimeout);
    EXPECT_EQ(Await(client.GetAsync(peer.Url("/two"))).Body, "ok");
    EXPECT_EQ(peer.Accepted(), 1u) << "a connection still within the idle time-out was not reused";
    clock.Advance(options.PooledConnectionIdleTimeout + std::chrono::milliseconds(1));
    EXPECT_EQ(Await(client.GetAsync(peer.Url("/three"))).Body, "ok");
    EXPECT_EQ(peer.Accepted(), 2u) << "a connection past the idle time-out was reused";
}

TEST_F(HttpClientTest, FollowsRedirectsAsAPlatformClientDoes) {
    struct Case {
        int status;
        const char* method;
        const char* landingMethod;
        const char* landingBody;
    } cases[] = {
        {301, "POST", "GET", ""},    {302, "POST", "GET", ""},      {303, "POST", "GET", ""},
        {303, "PUT", "GET", ""},     {307, "POST", "POST", "data"}, {308, "POST", "POST", "data"},
        {302, "PUT", "PUT", "data"}, {307, "PUT", "PUT", "data"},
    };
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    client.SetDefaultHeader("Authorization", "Bearer secret");
    for (const auto& c : cases) {
        HttpRequest request;
        request.Method = c.method;
        request.Url = Url("/redirect/" + std::to_string(c.status));
        request.Content = HttpContent::Text("data");
        auto response = Await(client.SendAsync(request));
        const auto label = std::to_string(c.status) + " " + c.method;
        EXPECT_EQ(response.StatusCode, 200) << label;
        EXPECT_EQ(response.Url, Url("/landing")) << label;
        auto landing = Requests().back();
        EXPECT_EQ(landing.Path, "/landing") << label;
        EXPECT_EQ(landing.Method, c.landingMethod) << label;
        EXPECT_EQ(landing.Body, c.landingBody) << label;
        // Credentials are not handed on to wherever the server points.
        EXPECT_FALSE(landing.Headers.Contains("Authorization")) << label;
    }
}

TEST_F(HttpClientTest, StreamsTheFinalBodyToTheSinkAfterItsHead) {
    struct Received {
        std::vector<int> statuses;
        std::vector<std::size_t> pieces;
        std::string body;
    };
    auto streamed = [&](HttpClient& client, const std::string& path) {
        auto received = std::make_shared<Received>();
        HttpRequest request;
        request.Url = Url(path);
        request.StreamBody = [received](const HttpResponse& head, std::string_view piece) -> asio::awaitable<void> {
            received->statuses.push_back(head.StatusCode);
            received->pieces.push_back(piece.size());
            received->body.append(piece);
            co_return;
        };
        auto response = Await(client.SendAsync(std::move(request)));
        EXPECT_TRUE(response.Body.empty()) << path;
        return std::make_pair(response, *received);
    };
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);

    auto [large, pieces] = streamed(client, "/large");
    EXPECT_EQ(large.StatusCode, 200);
    EXPECT_EQ(pieces.body, LargeBody());
    ASSERT_GT(pieces.pieces.size(), 2u);
    EXPECT_EQ(pieces.pieces.front(), 0u) << "the head comes first, on its own";
    EXPECT_EQ(client.IdleConnectionCount(), 1u);

    auto [landed, redirected] = streamed(client, "/redirect/302");
    EXPECT_EQ(landed.Url, Url("/landing"));
    EXPECT_EQ(redirected.statuses.front(), 200) << "a followed redirect is not streamed";
    EXPECT_THAT(redirected.body, HasSubstr("target=/landing"));

    auto [failed, failure] = streamed(client, "/status/404");
    EXPECT_EQ(failed.StatusCode, 404);
    EXPECT_EQ(failure.body, "failure body");

    HttpClientOptions small = direct_;
    small.MaxResponseContentBytes = 1000;
    HttpClient capped(Executor(), Async::SystemClock::Instance(), small);
    HttpRequest request;
    request.Url = Url("/large");
    std::size_t delivered = 0;
    request.StreamBody = [&delivered](const HttpResponse&, std::string_view piece) -> asio::awaitable<void> {
        delivered += piece.size();
        co_return;
    };
    EXPECT_THROW(Await(capped.SendAsync(std::move(request))), HttpRequestException);
    EXPECT_LE(delivered, 1000u);
}

// A stream (server-sent events) sends a little now and more later: what arrived must not wait for
// a whole piece's worth behind it.
TEST_F(HttpClientTest, HandsEachPartOfAStreamedBodyToTheSinkAsSoonAsItArrives) {
    struct Shared {
        explicit Shared(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
        asio::ip::tcp::acceptor acceptor;
        std::atomic<bool> firstSeen{false};
        std::promise<bool> seenBeforeTheRest;
    };
    auto shared = std::make_shared<Shared>(Executor());
    const auto port = Velmorant::Tests::Support::ServeOnLoopback(
        shared->acceptor, Executor(), [shared](asio::ip::tcp::socket accepted) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
            asio::co_spawn(
                socket->get_executor(),
                [shared, socket]() -> asio::awaitable<void> {
                    constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
                    std::string buffer;
                    co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n", AsTuple);
                    static const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst";
                    co_await asio::async_write(*socket, asio::buffer(Head), AsTuple);
                    asio::steady_timer tick(socket->get_executor());
                    for (int i = 0; i < 500 && !shared->firstSeen; ++i) {
                        tick.expires_after(std::chrono::milliseconds(10));
                        co_await tick.async_wait(AsTuple);
                    }
                    shared->seenBeforeTheRest.set_value(shared->firstSeen);
                    static const std::string Rest = "-rest";
                    co_await asio::async_write(*socket, asio::buffer(Rest), AsTuple);
                },
                asio::detached);
        });
    auto seen = shared->seenBeforeTheRest.get_future();
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    HttpRequest request;
    request.Url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    auto body = std::make_shared<std::string>();
    request.StreamBody = [shared, body](const HttpResponse&, std::string_view piece) -> asio::awaitable<void> {
        body->append(piece);
        if (*body == "first") {
            shared->firstSeen = true;
        }
        co_return;
    };
    EXPECT_EQ(Await(client.SendAsync(std::move(request))).StatusCode, 200);
    EXPECT_EQ(*body, "first-rest");
    EXPECT_TRUE(seen.get()) << "the first part waited for the rest of the body";
    asio::post(shared->acceptor.get_executor(), [shared] {
        boost::system::error_code ignored;
        shared->acceptor.close(ignored);
    });
}

TEST_F(HttpClientTest, StopsFollowingAfterFiftyRedirects) {
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    auto response = Await(client.GetAsync(Url("/loop")));
    EXPECT_EQ(response.StatusCode, 302);
    EXPECT_EQ(Requests().size(), 51u);

    HttpClientOptions noRedirects = direct_;
    noRedirects.AllowAutoRedirect = false;
    HttpClient manual(Executor(), Async::SystemClock::Instance(), noRedirects);
    EXPECT_EQ(Await(manual.GetAsync(Url("/redirect/307"))).StatusCode, 307);
}

TEST_F(HttpClientTest, NeverFollowsARedirectFromHttpsToHttp) {
    const auto& pki = Velmorant::Tests::Support::TestPki::Get();
    const auto plainTarget = Url("/landing");
    TestServer secure(Executor(), TestTls{pki.ServerCert, pki.ServerKey}, [&](const TestRequest&) {
        TestReply reply;
        reply.Status = 302;
        reply.Headers.Set("Location", plainTarget);
        return reply;
    });
    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    auto response = Await(client.GetAsync("https://127.0.0.1:" + std::to_string(secure.Port()) + "/start"));
    EXPECT_EQ(response.StatusCode, 302);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(HttpClientTest, TellsTimeOutCancellationAndTransportFailureApart) {
    EXPECT_EQ(HttpClientOptions{}.Timeout, std::chrono::seconds(100));

    // A server that reads the request and never answers: the whole-request limit, in virtual time.
    TestServer silent(Executor(), std::nullopt, [](const TestRequest&) { return TestReply{0, {}, {}}; });
    Platform::Async::ManualClock clock;
    HttpClient impatient(Executor(), clock, direct_);
    auto late = Velmorant::Tests::Support::Start(
        impatient.GetAsync("http://127.0.0.1:" + std::to_string(silent.Port()) + "/"), pool_);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return silent.Requests().size() == 1; }));
    clock.Advance(std::chrono::seconds(99));
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(std::chrono::seconds(1));
    try {
        late.get();
        ADD_FAILURE() << "no time-out";
    } catch (const HttpTimeoutException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("time-out of 100 s"));
    }

    HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
    Platform::Async::CancelSource cancel;
    auto pending = Velmorant::Tests::Support::Start(client.GetAsync(Url("/wait"), cancel.Token()), pool_);
    entered_.get_future().wait();
    cancel.Cancel();
    EXPECT_THROW(pending.get(), Platform::Async::OperationCancelledException);

    // The awaiting coroutine's own cancellation, here by a racing timer, ends the request too.
    auto race = [&]() -> asio::awaitable<std::size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto url = Url("/hang");
        auto winner = co_await (client.GetAsync(url) || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(Await(race()), 1u);

    // A port that nobody listens on: refused at once.
    asio::ip::tcp::acceptor probe(pool_, {asio::ip::address_v4::loopback(), 0});
    const auto closedPort = probe.local_endpoint().port();
    probe.close();
    EXPECT_THROW(Await(client.GetAsync("http://127.0.0.1:" + std::to_string(closedPort) + "/")), HttpRequestException);

    HttpClientOptions small = direct_;
    small.MaxResponseContentBytes = 10;
    HttpClient limited(Executor(), Async::SystemClock::Instance(), small);
    EXPECT_THROW(Await(limited.GetAsync(Url("/big"))), HttpRequestException);
}

TEST_F(HttpClientTest, VerifiesTheServerCertificateAndHostName) {
    const auto& pki = Velmorant::Tests::Support::TestPki::Get();
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        const char* host;
        bool accepted;
    } cases[] = {
        {"trusted, by address", pki.ServerCert, pki.ServerKey, "127.0.0.1", true},
        {"trusted, by name", pki.ServerCert, pki.ServerKey, "localhost", true},
        {"unknown authority", pki.UntrustedCert, pki.UntrustedKey, "127.0.0.1", false},
        {"other host name", pki.WrongHostCert, pki.WrongHostKey, "localhost", false},
        {"other host address", pki.WrongHostCert, pki.WrongHostKey, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        TestServer secure(Executor(), TestTls{c.cert, c.key}, [](const TestRequest&) {
            return TestReply{200, {}, "secret"};
        });
        HttpClient client(Executor(), Async::SystemClock::Instance(), direct_);
        const auto url = std::string("https://") + c.host + ":" + std::to_string(secure.Port()) + "/";
        if (c.accepted) {
            EXPECT_EQ(Await(client.GetAsync(url)).Body, "secret") << c.name;
        } else {
            try {
                Await(client.GetAsync(url));
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const HttpRequestException& e) {
                EXPECT_THAT(e.what(), HasSubstr("SSL")) << c.name;
            }
            EXPECT_TRUE(secure.Requests().empty()) << c.name;
        }
    }
}

TEST_F(HttpClientTest, GoesThroughTheProxyUnlessNoProxyNamesTheHost) {
    const auto& pki = Velmorant::Tests::Support::TestPki::Get();
    TestServer secure(Executor(), TestTls{pki.ServerCert, pki.ServerKey}, [](const TestRequest&) {
        return TestReply{200, {}, "tunnelled"};
    });
    TestProxy proxy(Executor());
    const auto proxyUrl = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.Port());
    const auto secureUrl = "https://127.0.0.1:" + std::to_string(secure.Port()) + "/x";

    HttpClient proxied(Executor(), Async::SystemClock::Instance(),
                       HttpClientOptions{.Proxy = ProxySettings(proxyUrl, proxyUrl, "")});
    EXPECT_EQ(Await(proxied.GetAsync(secureUrl)).Body, "tunnelled");
    EXPECT_EQ(Await(proxied.GetAsync(Url("/plain"))).Body, "proxied!");
    auto heads = proxy.RequestHeads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_THAT(heads[0], HasSubstr("CONNECT 127.0.0.1:" + std::to_string(secure.Port()) + " HTTP/1.1\r\n"));
    EXPECT_THAT(heads[0], HasSubstr("Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"));  // user:pa:ss
    EXPECT_THAT(heads[1], HasSubstr("GET " + Url("/plain") + " HTTP/1.1\r\n"));
    EXPECT_THAT(heads[1], HasSubstr("Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"));
    EXPECT_TRUE(Requests().empty());

    HttpClient bypassing(Executor(), Async::SystemClock::Instance(),
                         HttpClientOptions{.Proxy = ProxySettings(proxyUrl, proxyUrl, "localhost,127.0.0.1")});
    EXPECT_EQ(Await(bypassing.GetAsync(secureUrl)).Body, "tunnelled");
    EXPECT_THAT(Await(bypassing.GetAsync(Url("/direct"))).Body, HasSubstr("target=/direct"));
    EXPECT_EQ(proxy.RequestHeads().size(), 2u);

    // Without explicit settings the client reads the environment when it is made.
    setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
    HttpClient fromEnvironment(Executor(), Async::SystemClock::Instance());
    unsetenv("HTTPS_PROXY");
    EXPECT_EQ(Await(fromEnvironment.GetAsync(secureUrl)).Body, "tunnelled");
    EXPECT_EQ(proxy.RequestHeads().size(), 3u);
}

}  // namespace
}  // namespace Platform::Http::Testing
