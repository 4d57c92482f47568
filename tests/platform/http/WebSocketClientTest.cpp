// The WebSocket client against the test server over ws:// and wss://, directly and through the
// test proxy.
#include "platform/async/SystemClock.hpp"
#include "platform/http/AsyncFixture.hpp"
#include "support/Await.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/TestPki.hpp"
#include "platform/http/TestProxy.hpp"
#include "platform/http/TestServer.hpp"
#include "platform/http/WebSocketClient.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>

namespace Platform::Http::Testing {
namespace {
namespace asio = boost::asio;

class WebSocketClientTest : public AsyncFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        const auto& pki = Velmorant::Tests::Support::TestPki::Get();
        std::optional<TestTls> tls;
        if (GetParam()) {
            tls = TestTls{pki.ServerCert, pki.ServerKey};
        }
        server_ = std::make_unique<TestServer>(Executor(), tls);
    }

    std::string Url(const std::string& path) const {
        return std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_->Port()) + path;
    }

    WebSocketOptions Options() const {
        WebSocketOptions options;
        options.Headers.Set("Authorization", "Bearer hub-token");
        options.Proxy = ProxySettings();
        return options;
    }

    std::string ReceiveText(WebSocketClient& client) {
        auto message = Await(client.ReceiveAsync());
        EXPECT_EQ(message.Type, WebSocketMessageType::Text);
        return message.Data;
    }

    std::unique_ptr<TestServer> server_;
};

TEST_P(WebSocketClientTest, EchoesTextWithTheUpgradeHeaders) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    Await(client.ConnectAsync(Url("/hubs/sessions?id=abc")));
    EXPECT_TRUE(client.IsOpen());
    Await(client.SendTextAsync("hello"));
    EXPECT_EQ(ReceiveText(client), "hello");
    auto upgrade = server_->Requests().at(0);
    EXPECT_EQ(upgrade.Target, "/hubs/sessions?id=abc");
    EXPECT_EQ(upgrade.Headers.TryGet("Authorization").value_or(""), "Bearer hub-token");
    Await(client.CloseAsync(4001, "bye"));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(server_->WaitForClientCloseCode(), 4001);
}

TEST_P(WebSocketClientTest, RefusesASecondSendWhileOneIsStuckOnAPeerThatStopsReading) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    Await(client.ConnectAsync(Url("/")));
    Await(client.SendTextAsync("deaf"));
    // Far beyond what loopback's socket buffers hold, so the write cannot finish.
    auto stuck = Velmorant::Tests::Support::Start(client.SendTextAsync(std::string(std::size_t{64} << 20, 'x')), pool_);
    EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_THROW(Await(client.SendTextAsync("overlapping")), std::logic_error);
    EXPECT_THROW(Await(client.CloseAsync()), std::logic_error);
    client.Abort();
    EXPECT_THROW(stuck.get(), HttpRequestException);
}

TEST_P(WebSocketClientTest, AClosingHandshakeThePeerNeverAnswersEndsAtTheTimeOutOfTheClientsClock) {
    Platform::Async::ManualClock clock;
    auto options = Options();
    WebSocketClient client(Executor(), clock, options);
    Await(client.ConnectAsync(Url("/")));
    Await(client.SendTextAsync("deaf"));
    auto closing = Velmorant::Tests::Support::Start(client.CloseAsync(), pool_);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return clock.PendingCount() == 1; }));
    clock.Advance(options.ConnectTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_THROW(closing.get(), HttpTimeoutException);
    EXPECT_FALSE(client.IsOpen());
}

TEST_P(WebSocketClientTest, JoinsFragmentsAndAnswersPings) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    Await(client.ConnectAsync(Url("/")));
    Await(client.SendTextAsync("fragments:7"));
    EXPECT_EQ(ReceiveText(client), "xxxxxxx");
    Await(client.SendTextAsync("ping"));
    EXPECT_EQ(ReceiveText(client), "after-ping");
    Await(client.SendTextAsync("pongs?"));
    EXPECT_EQ(ReceiveText(client), "pongs=1");
}

TEST_P(WebSocketClientTest, ReportsTheServersClose) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    Await(client.ConnectAsync(Url("/")));
    Await(client.SendTextAsync("close:4003"));
    auto message = Await(client.ReceiveAsync());
    EXPECT_EQ(message.Type, WebSocketMessageType::Close);
    EXPECT_EQ(client.CloseStatus(), 4003);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_THROW(Await(client.SendTextAsync("late")), HttpRequestException);
}

TEST_P(WebSocketClientTest, FailsARefusedUpgradeWithItsStatus) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    try {
        Await(client.ConnectAsync(Url("/reject")));
        FAIL() << "connected";
    } catch (const HttpStatusException& e) {
        EXPECT_EQ(e.StatusCode, 401);
    }
}

TEST_P(WebSocketClientTest, CancelledReceiveAbortsTheConnection) {
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), Options());
    Await(client.ConnectAsync(Url("/")));
    Platform::Async::CancelSource cancel;
    auto pending = Velmorant::Tests::Support::Start(client.ReceiveAsync(cancel.Token()), pool_);
    cancel.Cancel();
    EXPECT_THROW(pending.get(), Platform::Async::OperationCancelledException);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_THROW(Await(client.SendTextAsync("after")), HttpRequestException);
}

TEST_P(WebSocketClientTest, TunnelsThroughTheProxy) {
    TestProxy proxy(Executor());
    const auto proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    auto options = Options();
    options.Proxy = ProxySettings(proxyUrl, proxyUrl, "");
    WebSocketClient client(Executor(), Async::SystemClock::Instance(), options);
    Await(client.ConnectAsync(Url("/")));
    Await(client.SendTextAsync("through"));
    EXPECT_EQ(ReceiveText(client), "through");
    ASSERT_EQ(proxy.RequestHeads().size(), 1u);
    EXPECT_THAT(proxy.RequestHeads()[0], ::testing::StartsWith("CONNECT 127.0.0.1:"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace Platform::Http::Testing
