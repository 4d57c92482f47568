// The hub client's connection lifecycle against the stub hub: negotiation (token, redirect,
// transports), handshake, keep-alive and server time-out in virtual time, server closes,
// reconnects by the policy, stop at every stage.
#include "HubTestSupport.hpp"

#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/Await.hpp"

#include <atomic>
#include <functional>

namespace Platform::SignalR::Testing {
namespace {

using Json::RawJson;

class HubLifecycle : public HubFixture {
protected:
    // Lets the client's timer re-arm after an advance before time moves on.
    void AdvanceAndSettle(std::chrono::milliseconds by, std::size_t pending = 1) {
        clock_.Advance(by);
        clock_.WaitForPending(pending);
    }

    // The client waits on a delay due `in` from now. The HTTP and WebSocket clients keep their own
    // time-outs on the same clock, so a count of pending delays cannot tell which wait was reached.
    [[nodiscard]] bool DelayDueIn(Async::IClock::Duration in) {
        const auto due = clock_.Now() + in;
        return Velmorant::Tests::Support::WaitUntil([&] { return clock_.HasPendingAt(due); });
    }

    static std::string ErrorText(std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const std::exception& e) {
            return e.what();
        }
        return "null";
    }

    void RecordEvents(HubConnection& connection) {
        connection.OnClosed([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
            events_.Add("closed: " + ErrorText(error));
            co_return;
        });
        connection.OnReconnecting([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
            events_.Add("reconnecting: " + ErrorText(error));
            co_return;
        });
        connection.OnReconnected([this](std::string id) -> boost::asio::awaitable<void> {
            events_.Add("reconnected: " + id);
            co_return;
        });
    }
};

TEST_F(HubLifecycle, NegotiatesWithTheBearerHeaderAndNeverPutsTheTokenInTheQuery) {
    auto options = Options();
    options.Url = stub_.Url("/hub?tenant=a");
    std::atomic<int> asked{0};
    options.AccessToken = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
        ++asked;
        co_return std::optional<std::string>("tok/+=");
    };
    auto [connection, peer] = Connect(options);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    EXPECT_EQ(connection->ConnectionId(), "id-token-1");
    EXPECT_EQ(stub_.Requests(), (std::vector<StubRequest>{
                                    {"POST", "/hub/negotiate?tenant=a&negotiateVersion=1", "Bearer tok/+="},
                                    {"GET", "/hub?tenant=a&id=token-1", "Bearer tok/+="},
                                }));
    EXPECT_EQ(peer->HandshakeRequest, "{\"protocol\":\"json\",\"version\":1}\x1e");
}

TEST_F(HubLifecycle, ConnectsWithoutAuthorizationWhenTheProviderHasNoToken) {
    auto options = Options();
    options.AccessToken = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
    auto [connection, peer] = Connect(options);
    for (const auto& request : stub_.Requests()) {
        EXPECT_EQ(request.Authorization, "");
    }
}

TEST_F(HubLifecycle, FollowsANegotiateRedirectWithItsToken) {
    stub_.SetNegotiate([this](const StubRequest& request) {
        if (request.Target.rfind("/hub/", 0) == 0) {
            return StubReply{200, R"({"url":")" + stub_.Url("/other") + R"(","accessToken":"redirected"})"};
        }
        return StubReply{200, HubStub::DefaultNegotiateBody("after-redirect")};
    });
    auto options = Options();
    options.AccessToken = []() -> boost::asio::awaitable<std::optional<std::string>> {
        co_return std::string("first");
    };
    auto [connection, peer] = Connect(options);
    EXPECT_EQ(stub_.Requests(), (std::vector<StubRequest>{
                                    {"POST", "/hub/negotiate?negotiateVersion=1", "Bearer first"},
                                    {"POST", "/other/negotiate?negotiateVersion=1", "Bearer redirected"},
                                    {"GET", "/other?id=after-redirect", "Bearer redirected"},
                                }));
}

TEST_F(HubLifecycle, ARedirectToAnotherOriginCarriesOnlyTheTokenItGives) {
    HubStub other;
    const auto redirectTo = [&](std::string extra) {
        stub_.SetNegotiate([&other, extra](const StubRequest&) {
            return StubReply{200, R"({"url":")" + other.Url("/hubs/sessions") + "\"" + extra + "}"};
        });
    };
    auto options = Options();
    options.AccessToken = []() -> boost::asio::awaitable<std::optional<std::string>> {
        co_return std::string("profile");
    };

    redirectTo("");
    auto first = Make(options);
    Run(first->StartAsync({}));
    EXPECT_EQ(stub_.Requests(),
              (std::vector<StubRequest>{{"POST", "/hub/negotiate?negotiateVersion=1", "Bearer profile"}}));
    EXPECT_EQ(other.Requests(), (std::vector<StubRequest>{
                                    {"POST", "/hubs/sessions/negotiate?negotiateVersion=1", ""},
                                    {"GET", "/hubs/sessions?id=token-1", ""},
                                }));
    ASSERT_NE(other.NextPeer(), nullptr);

    redirectTo(R"(,"accessToken":"given")");
    auto second = Make(options);
    Run(second->StartAsync({}));
    auto seen = other.Requests();
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(std::vector<StubRequest>(seen.begin() + 2, seen.end()),
              (std::vector<StubRequest>{
                  {"POST", "/hubs/sessions/negotiate?negotiateVersion=1", "Bearer given"},
                  {"GET", "/hubs/sessions?id=token-2", "Bearer given"},
              }));
    Run(first->DisposeAsync());
    Run(second->DisposeAsync());
}

TEST_F(HubLifecycle, AStartThatCannotConnectFailsWithAClearErrorAndStaysDisconnected) {
    struct Case {
        const char* name;
        StubReply reply;
        std::string expected;
    };
    const Case cases[] = {
        {"none allowed offered",
         {200, R"({"negotiateVersion":1,"connectionToken":"t","availableTransports":[)"
               R"({"transport":"WebSockets","transferFormats":["Binary"]},)"
               R"({"transport":"LongPolling","transferFormats":["Text","Binary"]}]})"},
         "The server offers none of the transports this client may use with text frames (WebSockets, "
         "ServerSentEvents); it offered WebSockets (Binary), LongPolling (Text, Binary)."},
        {"negotiate error",
         {200, R"({"error":"Hub 'sessions' is disabled."})"},
         "The server refused the negotiation: Hub 'sessions' is disabled."},
        {"status", {503, "busy"}, "The server answered the negotiation with status 503."},
        {"no token",
         {200,
          R"({"negotiateVersion":1,"availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})"},
         "The server's negotiation answer has no connection token."},
    };
    for (const auto& c : cases) {
        stub_.SetNegotiate([&c](const StubRequest&) { return c.reply; });
        auto options = Options();
        options.Transports = {HubTransportType::WebSockets, HubTransportType::ServerSentEvents};
        auto connection = Make(options);
        RecordEvents(*connection);
        EXPECT_EQ(FailureText<HubTransportException>(Start(connection->StartAsync({}))), c.expected) << c.name;
        EXPECT_EQ(connection->State(), HubConnectionState::Disconnected) << c.name;
    }
    EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(HubLifecycle, ARefusedUpgradeWithNoOtherTransportFailsTheStartWithItsStatus) {
    stub_.RefuseStarts(HubTransportType::WebSockets, 1, 403);
    auto options = Options();
    options.Transports = {HubTransportType::WebSockets};
    auto refused = Make(options);
    EXPECT_EQ(FailureText<HubTransportException>(Start(refused->StartAsync({}))),
              "The WebSocket connection to the hub failed: Response status code does not indicate success: 403 "
              "(Forbidden).");
    EXPECT_EQ(refused->State(), HubConnectionState::Disconnected);
    // Nothing else to try: no second negotiation for a token that would go unused.
    EXPECT_EQ(stub_.NegotiateCount(), 1U);
}

TEST_F(HubLifecycle, AHandshakeRefusedFailsTheStart) {
    stub_.SetHandshake(HandshakeMode::Error, "Requested protocol 'json' is not available.");
    auto refused = Make(Options());
    EXPECT_EQ(FailureText<HubTransportException>(Start(refused->StartAsync({}))),
              "The server refused the handshake: Requested protocol 'json' is not available.");
    EXPECT_EQ(refused->State(), HubConnectionState::Disconnected);
}

// Each step's own limit, in virtual time; the silent step's connection is let go with it rather
// than left to the HTTP client's 100 s or the server.
TEST_F(HubLifecycle, AServerSilentAtTheNegotiationOrTheHandshakeFailsTheStartAfterFifteenSeconds) {
    using Velmorant::Tests::Support::WaitUntil;
    std::shared_ptr<StubPeer> peer;
    struct Case {
        const char* name;
        std::function<void()> silence;
        // Until the client waits on the silent step, its deadline armed.
        std::function<bool()> reached;
        std::function<bool()> released;
        const char* error;
    } cases[] = {
        {"negotiation", [&] { stub_.SetNegotiate([](const StubRequest&) {
                                  return StubReply{0, {}};
                              }); },
         [&] { return WaitUntil([&] { return stub_.HeldNegotiations() == 1; }); },
         [&] { return WaitUntil([&] { return stub_.HeldNegotiations() == 0; }); },
         "The server did not answer the negotiation within 15 s."},
        {"handshake",
         [&] {
             stub_.SetNegotiate({});
             stub_.SetHandshake(HandshakeMode::Silent);
         },
         [&] { return (peer = stub_.NextPeer()) != nullptr; }, [&] { return peer->WaitClosed(); },
         "The server did not answer the handshake within 15 s."},
    };
    for (const auto& c : cases) {
        c.silence();
        auto silent = Make(Options(), clock_);
        auto start = Start(silent->StartAsync({}));
        ASSERT_TRUE(c.reached()) << c.name;
        clock_.Advance(std::chrono::milliseconds(14999));
        EXPECT_EQ(silent->State(), HubConnectionState::Connecting) << c.name;
        clock_.Advance(std::chrono::milliseconds(1));
        EXPECT_EQ(FailureText<HubTransportException>(std::move(start)), c.error);
        EXPECT_EQ(silent->State(), HubConnectionState::Disconnected) << c.name;
        EXPECT_TRUE(c.released()) << c.name << ": the silent step's connection is still held";
    }
}

TEST_F(HubLifecycle, AnUnansweredUpgradeFailsTheStartOnceTheHandshakeTimeOutPassesOnTheHubsClock) {
    stub_.SetHandshake(HandshakeMode::SilentUpgrade);
    auto connection = Make(Options(), clock_);
    auto start = Start(connection->StartAsync({}));
    // Past the negotiation, whose own limit falls due at the same virtual instant.
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return stub_.Requests().size() == 2; }));
    ASSERT_TRUE(DelayDueIn(15s)) << "the WebSocket's connect time-out is not on the hub's clock";
    clock_.Advance(15s - 1ms);
    EXPECT_EQ(connection->State(), HubConnectionState::Connecting);
    clock_.Advance(1ms);
    ASSERT_TRUE(start.Ready());
    EXPECT_EQ(FailureText<HubTransportException>(std::move(start)),
              "The WebSocket connection to the hub failed: The request was cancelled after the configured time-out "
              "of 15 s elapsed.");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
}

TEST_F(HubLifecycle, StopDuringConnectCancelsTheStartWithoutAClosedEvent) {
    stub_.SetHandshake(HandshakeMode::Silent);
    auto connection = Make(Options());
    RecordEvents(*connection);
    auto start = Start(connection->StartAsync({}));
    ASSERT_NE(stub_.NextPeer(), nullptr);
    Run(connection->StopAsync());
    EXPECT_THROW(start.get(), Async::OperationCancelledException);
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_TRUE(events_.Lines().empty());
    EXPECT_THROW(Run(connection->SendAsync("X", {}, {})), HubNotConnectedException);
}

TEST_F(HubLifecycle, StopWritesWhatWasQueuedClosesAndAllowsAnotherStart) {
    auto [connection, peer] = Connect(Options());
    RecordEvents(*connection);
    EXPECT_THROW(Run(connection->StartAsync({})), HubInvalidOperationException);
    for (int i = 0; i < 3; ++i) {
        auto ignored = connection->SendAsync("SendTerminalOutput", {RawJson::Parse(std::to_string(i))}, {});
    }
    Run(connection->StopAsync());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Member(ParseRecord(peer->Receive()), "arguments"), "[" + std::to_string(i) + "]");
    }
    EXPECT_TRUE(peer->WaitClosed());
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "closed: null");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    Run(connection->StopAsync());

    Run(connection->StartAsync({}));
    EXPECT_NE(stub_.NextPeer(), nullptr);
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
}

TEST_F(HubLifecycle, StopDropsAPeerThatNeverFinishesTheClose) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = Options();
    options.KeepAliveInterval = 1h;
    options.ServerTimeout = 2h;
    auto [connection, peer] = Connect(options, clock_);
    RecordEvents(*connection);
    clock_.WaitForPending(1);
    auto stop = Start(connection->StopAsync());
    ASSERT_TRUE(DelayDueIn(5s));
    clock_.Advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(stop.Ready(0ms));
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(stop.Ready());
    stop.get();
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "closed: null");
}

TEST_F(HubLifecycle, PingsWhenNothingWasSentForTheKeepAliveInterval) {
    auto options = Options();
    options.KeepAliveInterval = 7s;
    auto [connection, peer] = Connect(options, clock_);
    clock_.WaitForPending(1);
    AdvanceAndSettle(7s);
    EXPECT_EQ(peer->Receive(10s, true).value_or(""), R"({"type":6})");
    // Sends at 11, 14 and 20 s each put the next ping off: no ping comes between them.
    AdvanceAndSettle(4s);
    Run(connection->SendAsync("A", {}, {}));
    AdvanceAndSettle(3s);
    Run(connection->SendAsync("B", {}, {}));
    AdvanceAndSettle(6s);
    Run(connection->SendAsync("C", {}, {}));
    for (const char* target : {"A", "B", "C"}) {
        EXPECT_EQ(Member(ParseRecord(peer->Receive(10s, true)), "target"), target);
    }
    clock_.Advance(7s);
    EXPECT_EQ(peer->Receive(10s, true).value_or(""), R"({"type":6})");
}

TEST_F(HubLifecycle, TheServerTimeOutCountsFromTheLastMessageReceived) {
    auto options = Options();
    options.KeepAliveInterval = 1h;
    Recorder ticks;
    auto connection = Make(options, clock_);
    RecordEvents(*connection);
    connection->On("Tick", [&](HubArguments) -> boost::asio::awaitable<void> {
        ticks.Add("tick");
        co_return;
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    clock_.WaitForPending(1);
    AdvanceAndSettle(20s);
    peer->Send(R"({"type":1,"target":"Tick","arguments":[]})");
    ASSERT_TRUE(ticks.WaitForCount(1));
    AdvanceAndSettle(10s);
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    clock_.Advance(20s);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "closed: The server sent nothing for 30 s; the connection is considered lost.");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(HubLifecycle, AServerCloseReconnectsOnlyWhenItAllowsIt) {
    auto options = Options();
    options.Reconnect = [](int) { return std::optional<Async::IClock::Duration>(std::chrono::milliseconds(1)); };
    auto [connection, peer] = Connect(options);
    RecordEvents(*connection);

    peer->Send(R"({"type":7,"error":"Server is restarting.","allowReconnect":true})");
    auto second = stub_.NextPeer();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[0],
              "reconnecting: The server closed the connection with an error: Server is restarting.");
    EXPECT_EQ(events_.Lines()[1], "reconnected: id-token-2");

    second->Send(R"({"type":7,"error":"Connection closed with an error."})");
    ASSERT_TRUE(events_.WaitForCount(3));
    EXPECT_EQ(events_.Lines()[2],
              "closed: The server closed the connection with an error: Connection closed with an error.");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_EQ(stub_.NegotiateCount(), 2U);
}

TEST_F(HubLifecycle, ReconnectsWithThePolicysDelaysAndMatchesCompletionsAfterwards) {
    std::atomic<int> failNext{2};
    stub_.SetNegotiate([&](const StubRequest&) {
        if (failNext-- > 0 && connections_.size() == 1 && stub_.NegotiateCount() > 1) {
            return StubReply{500, "down"};
        }
        return StubReply{200, HubStub::DefaultNegotiateBody("t" + std::to_string(stub_.NegotiateCount()))};
    });
    failNext = 0;
    Recorder asked;
    auto options = Options();
    options.KeepAliveInterval = 1h;
    options.ServerTimeout = 2h;
    options.Reconnect = [&](int previousRetries) -> std::optional<Async::IClock::Duration> {
        asked.Add(std::to_string(previousRetries));
        const Async::IClock::Duration delays[] = {1s, 2s, 5s};
        return delays[std::min(previousRetries, 2)];
    };
    auto [connection, peer] = Connect(options, clock_);
    RecordEvents(*connection);
    clock_.WaitForPending(1);

    auto lost = Start(connection->InvokeAsync("AgentRegistered", {}, {}));
    const auto lostId = Member(ParseRecord(peer->Receive()), "invocationId");
    failNext = 2;
    peer->Drop();
    EXPECT_THROW(lost.get(), HubTransportException);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0].rfind("reconnecting: ", 0), 0U);
    EXPECT_EQ(connection->State(), HubConnectionState::Reconnecting);
    EXPECT_THROW(Run(connection->InvokeAsync("X", {}, {})), HubNotConnectedException);

    for (auto delay : {1000ms, 2000ms, 5000ms}) {
        ASSERT_TRUE(DelayDueIn(delay)) << delay.count();
        clock_.Advance(delay - 1ms);
        EXPECT_EQ(clock_.PendingCount(), 1U) << delay.count();
        clock_.Advance(1ms);
    }
    auto next = stub_.NextPeer();
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[1].rfind("reconnected: id-t", 0), 0U);
    EXPECT_EQ(asked.Lines(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(stub_.NegotiateCount(), 4U);

    auto fresh = Start(connection->InvokeAsync("AgentRegistered", {}, {}));
    const auto freshId = Member(ParseRecord(next->Receive()), "invocationId");
    EXPECT_NE(freshId, lostId);
    next->Send(Completion(lostId, R"("result":"stale")"));
    next->Send(Completion(freshId, R"("result":"fresh")"));
    EXPECT_EQ(fresh.get().Text(), R"("fresh")");
}

TEST_F(HubLifecycle, APolicyThatGivesUpClosesWithTheLastError) {
    auto options = Options();
    options.Reconnect = [](int) { return std::optional<Async::IClock::Duration>(); };
    auto [connection, peer] = Connect(options);
    RecordEvents(*connection);
    peer->Drop();
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[0].rfind("reconnecting: The hub connection was lost", 0), 0U) << events_.Lines()[0];
    EXPECT_EQ(events_.Lines()[1].rfind("closed: The hub connection was lost", 0), 0U) << events_.Lines()[1];
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
}

TEST_F(HubLifecycle, StopWhileReconnectingEndsTheRetriesWithAClosedEvent) {
    auto options = Options();
    options.KeepAliveInterval = 1h;
    options.Reconnect = [](int) { return std::optional<Async::IClock::Duration>(1h); };
    auto [connection, peer] = Connect(options, clock_);
    RecordEvents(*connection);
    peer->Drop();
    ASSERT_TRUE(events_.WaitForCount(1));
    clock_.WaitForPending(1);
    Run(connection->StopAsync());
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines()[1], "closed: null");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_EQ(stub_.NegotiateCount(), 1U);
}

TEST_F(HubLifecycle, DisposeEndsTheConnectionForGood) {
    auto [connection, peer] = Connect(Options());
    Run(connection->DisposeAsync());
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_THROW(Run(connection->StartAsync({})), HubInvalidOperationException);
    EXPECT_THROW(Run(connection->SendAsync("X", {}, {})), HubInvalidOperationException);
}

}  // namespace
}  // namespace Platform::SignalR::Testing
