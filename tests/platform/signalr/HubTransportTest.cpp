// The hub client over each HTTP transport against the stub hub on 127.0.0.1: messages both ways,
// the requests each transport makes (bearer header, id), the stream's framing, one send at a time,
// backpressure, reconnects, and the fallback from one transport to the next.
#include "HubTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "support/Await.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace Platform::SignalR::Testing {
namespace {

using Json::RawJson;
using T = HubTransportType;

std::size_t CountOf(const std::vector<StubRequest>& requests, std::string_view method) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const StubRequest& r) { return r.Method == method; }));
}

class HubOverHttpTransport : public HubFixture, public ::testing::WithParamInterface<HubTransportType> {
protected:
    void SetUp() override { stub_.SetTransports({GetParam()}); }

    HubConnectionOptions TransportOptions() {
        auto options = Options();
        options.Transports = {T::WebSockets, GetParam()};
        options.AccessToken = []() -> boost::asio::awaitable<std::optional<std::string>> {
            co_return std::string("secret/+=");
        };
        return options;
    }
};

TEST_P(HubOverHttpTransport, CarriesCallsBothWaysWithTheTokenInTheHeaderOfEveryRequest) {
    auto connection = Make(TransportOptions());
    Recorder commands;
    connection->On("SendInput", [&](HubArguments arguments) -> boost::asio::awaitable<void> {
        commands.Add(std::string(arguments.at(0).Text()));
        co_return;
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(connection->Transport(), GetParam());
    EXPECT_EQ(peer->Transport, GetParam());
    EXPECT_EQ(peer->HandshakeRequest, "{\"protocol\":\"json\",\"version\":1}\x1e");

    auto add = Start(connection->InvokeAsync("Add", {RawJson::Parse("1")}, {}));
    auto call = ParseRecord(peer->Receive());
    EXPECT_EQ(Member(call, "target"), "Add");
    peer->Send(Completion(Member(call, "invocationId"), R"("result":{"sum":3})"));
    EXPECT_EQ(add.get().Text(), R"({"sum":3})");

    constexpr int Count = 500;
    for (int i = 0; i < Count - 1; ++i) {
        auto ignored = connection->SendAsync("SendTerminalOutput", {RawJson::Parse(std::to_string(i))}, {});
    }
    Run(connection->SendAsync("SendTerminalOutput", {RawJson::Parse(std::to_string(Count - 1))}, {}));
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(Member(ParseRecord(peer->Receive()), "arguments"), "[" + std::to_string(i) + "]");
    }
    peer->Send(R"({"type":1,"target":"SendInput","arguments":["a"]})");
    peer->Send(R"({"type":1,"target":"SendInput","arguments":["b"]})");
    ASSERT_TRUE(commands.WaitForCount(2));
    EXPECT_EQ(commands.Lines(), (std::vector<std::string>{"\"a\"", "\"b\""}));

    Run(connection->StopAsync());
    EXPECT_TRUE(peer->WaitClosed());
    const auto requests = stub_.Requests();
    ASSERT_GE(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.Authorization, "Bearer secret/+=") << request.Method << ' ' << request.Target;
        EXPECT_EQ(request.Target.find("secret"), std::string::npos) << request.Target;
        if (request.Method != "POST" || request.Target.find("/negotiate") == std::string::npos) {
            EXPECT_EQ(request.Target, "/hub?id=token-1") << request.Method;
        }
    }
    if (GetParam() == T::ServerSentEvents) {
        EXPECT_EQ(peer->Accept, "text/event-stream");
        EXPECT_EQ(CountOf(requests, "GET"), 1U);
    } else {
        EXPECT_EQ(CountOf(requests, "DELETE"), 1U) << "a stop ends a long-polling connection with a DELETE";
    }
}

// Only one send may be in flight; the ones behind it keep their order, and the queue its bound.
TEST_P(HubOverHttpTransport, SendsOneAtATimeInQueueOrderWhileTheServerReadsSlowly) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = TransportOptions();
    constexpr std::size_t Bound = std::size_t{256} << 10;
    options.MaxQueuedSendBytes = Bound;
    auto connection = Make(options);
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    ASSERT_NE(peer, nullptr);
    const std::string chunk(std::size_t{64} << 10, 'x');
    constexpr int Sends = 40;
    std::vector<Pending<void>> sends;
    for (int i = 0; i < Sends; ++i) {
        sends.push_back(Start(connection->SendAsync(
            "SendTerminalOutput", {RawJson::Parse("\"" + std::to_string(i) + ":" + chunk + "\"")}, {})));
    }
    EXPECT_FALSE(sends.back().Ready(300ms));
    EXPECT_LE(connection->QueuedSendBytes(), Bound);
    // The negotiation, the handshake and the one send the server holds.
    EXPECT_EQ(CountOf(stub_.Requests(), "POST"), 3U);
    peer->StartReading();
    for (auto& send : sends) {
        send.get();
    }
    for (int i = 0; i < Sends; ++i) {
        ASSERT_EQ(Member(ParseRecord(peer->Receive()), "arguments"), "[\"" + std::to_string(i) + ":" + chunk + "\"]");
    }
}

TEST_P(HubOverHttpTransport, ALostConnectionReconnectsWithAFreshNegotiation) {
    auto options = TransportOptions();
    options.Reconnect = [](int) { return std::optional<Async::IClock::Duration>(std::chrono::milliseconds(1)); };
    auto [connection, peer] = Connect(options);
    connection->OnReconnected([this](std::string id) -> boost::asio::awaitable<void> {
        events_.Add("reconnected: " + id);
        co_return;
    });
    auto lost = Start(connection->InvokeAsync("AgentRegistered", {}, {}));
    ASSERT_TRUE(peer->Receive().has_value());
    peer->Drop();
    EXPECT_THROW(lost.get(), HubTransportException);
    auto next = stub_.NextPeer();
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_EQ(events_.Lines()[0], "reconnected: id-token-2");
    EXPECT_EQ(next->Upgrade.Target, "/hub?id=token-2");
    auto call = Start(connection->InvokeAsync("AgentRegistered", {}, {}));
    next->Send(Completion(Member(ParseRecord(next->Receive()), "invocationId"), R"("result":1)"));
    EXPECT_EQ(call.get().Text(), "1");
}

INSTANTIATE_TEST_SUITE_P(Transports, HubOverHttpTransport, ::testing::Values(T::ServerSentEvents, T::LongPolling),
                         [](const auto& info) { return std::string(HubTransportName(info.param)); });

class HubOverEventStream : public HubFixture {
protected:
    void SetUp() override { stub_.SetTransports({T::ServerSentEvents}); }
};

TEST_F(HubOverEventStream, ReadsRecordsSplitAcrossReadsEventsAndDataLines) {
    auto options = Options();
    options.Transports = {T::ServerSentEvents};
    auto [connection, peer] = Connect(options);
    std::vector<Pending<RawJson>> calls;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        calls.push_back(Start(connection->InvokeAsync("Echo", {}, {})));
        ids.push_back(Member(ParseRecord(peer->Receive()), "invocationId"));
    }
    const auto one = Completion(ids[0], R"("result":"one")") + '\x1e';
    // One record cut inside its data line, over three writes, with a comment between events.
    peer->SendRaw("data: " + one.substr(0, 9));
    peer->SendRaw(one.substr(9, 5));
    peer->SendRaw(one.substr(14) + "\r\n\r\n: keep-alive\r\n\r\n");
    // Two events in one write, the second carrying two records.
    peer->SendRaw("data: " + Completion(ids[1], R"("result":"two")") + "\x1e\n\ndata: {\"type\":6}\x1e" +
                  Completion(ids[2], R"("result":"three")") + "\x1e\n\n");
    // One record over two data lines: the line break inside it is JSON whitespace.
    peer->SendRaw("data: {\"type\":3,\r\ndata: \"invocationId\":\"" + ids[3] + "\",\"result\":\"four\"}\x1e\r\n\r\n");
    EXPECT_EQ(calls[0].get().Text(), R"("one")");
    EXPECT_EQ(calls[1].get().Text(), R"("two")");
    EXPECT_EQ(calls[2].get().Text(), R"("three")");
    EXPECT_EQ(calls[3].get().Text(), R"("four")");
    // An event written a byte at a time, CRLF line ends cut between their CR and LF.
    for (const char byte : "data: " + Completion(ids[4], R"("result":"five")") + "\x1e\r\n\r\n") {
        peer->SendRaw(std::string(1, byte));
    }
    EXPECT_EQ(calls[4].get().Text(), R"("five")");
}

TEST_F(HubOverEventStream, AStreamTheServerEndsIsALostConnection) {
    auto options = Options();
    options.Transports = {T::ServerSentEvents};
    auto [connection, peer] = Connect(options);
    connection->OnClosed([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
        events_.Add(error ? Capture(error).Message : "null");
        co_return;
    });
    peer->Drop();
    ASSERT_TRUE(events_.WaitForCount(1));
    EXPECT_NE(events_.Lines()[0], "null");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
}

class HubOverLongPolling : public HubFixture {
protected:
    void SetUp() override { stub_.SetTransports({T::LongPolling}); }

    void RecordEvents(HubConnection& connection) {
        connection.OnReconnecting([this](std::exception_ptr error) -> boost::asio::awaitable<void> {
            events_.Add("reconnecting: " + Capture(error).Message);
            co_return;
        });
        connection.OnReconnected([this](std::string id) -> boost::asio::awaitable<void> {
            events_.Add("reconnected: " + id);
            co_return;
        });
    }
};

TEST_F(HubOverLongPolling, AnEmptyAnswerIsPolledAgainAtOnceAndOnly204EndsTheConnection) {
    stub_.SetPollHold(20ms);
    auto options = Options();
    options.Reconnect = [](int) { return std::optional<Async::IClock::Duration>(std::chrono::milliseconds(1)); };
    auto [connection, peer] = Connect(options);
    RecordEvents(*connection);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return peer->PollCount() >= 6; }));
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    auto echo = Start(connection->InvokeAsync("Echo", {}, {}));
    peer->Send(Completion(Member(ParseRecord(peer->Receive()), "invocationId"), R"("result":"held")"));
    EXPECT_EQ(echo.get().Text(), R"("held")");

    peer->EndPolls();
    ASSERT_TRUE(events_.WaitForCount(2));
    EXPECT_EQ(events_.Lines(),
              (std::vector<std::string>{"reconnecting: The server ended the long-polling connection (status 204).",
                                        "reconnected: id-token-2"}));
    EXPECT_FALSE(peer->WaitClosed(0ms)) << "a connection the server ended is not DELETEd";
    EXPECT_EQ(CountOf(stub_.Requests(), "DELETE"), 0U);
}

// A real server holds an empty poll for about 90 s; the client's own bound lies beyond that and,
// when reached, only starts the next poll.
TEST_F(HubOverLongPolling, APollUnansweredForTheLongPollTimeOutIsGivenUpAndPolledAgain) {
    auto options = Options();
    options.KeepAliveInterval = 1h;
    options.ServerTimeout = 2h;
    auto [connection, peer] = Connect(options, clock_);
    // The first poll, the one that brought the handshake's answer, and the one held.
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return peer->PollCount() == 3; }));
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return clock_.HasPendingAt(clock_.Now() + 110s); }));
    clock_.Advance(110s - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer->PollCount(), 3);
    clock_.Advance(1ms);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return peer->PollCount() == 4; }));
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    Recorder pinged;
    connection->On("Ping", [&](HubArguments) -> boost::asio::awaitable<void> {
        pinged.Add("ping");
        co_return;
    });
    peer->Send(R"({"type":1,"target":"Ping","arguments":[]})");
    EXPECT_TRUE(pinged.WaitForCount(1));
}

// The polls the server holds keep a long-polling connection alive, as the protocol's own clients
// take it (a real server sends no pings over it): no pings go out, and a silence past the server
// time-out is no loss.
TEST_F(HubOverLongPolling, HeldPollsKeepItAliveWithoutPingsOrAServerTimeOut) {
    auto options = Options();
    auto [connection, peer] = Connect(options, clock_);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return peer->PollCount() == 3; }));
    // Past the keep-alive and the server time-out, well before a poll's own bound.
    clock_.Advance(options.ServerTimeout + std::chrono::seconds(1));
    EXPECT_FALSE(Velmorant::Tests::Support::WaitUntil(
        [&] { return connection->State() != HubConnectionState::Connected || peer->PingCount() > 0; }, 500ms))
        << "pinged " << peer->PingCount() << " times";
    auto echo = Start(connection->InvokeAsync("Echo", {}, {}));
    peer->Send(Completion(Member(ParseRecord(peer->Receive()), "invocationId"), R"("result":"alive")"));
    EXPECT_EQ(echo.get().Text(), R"("alive")");
}

// The daemon's heartbeat must not wait behind a poll the server holds, nor behind queued output.
TEST_F(HubOverLongPolling, ACallAheadGoesOutWhileAPollIsHeldAndBeforeQueuedOutput) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = Options();
    options.MaxQueuedSendBytes = std::size_t{256} << 10;
    auto [connection, peer] = Connect(options);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return peer->PollCount() == 3; }));
    const std::string chunk(std::size_t{64} << 10, 'x');
    std::vector<Pending<void>> sends;
    for (int i = 0; i < 8; ++i) {
        sends.push_back(Start(connection->SendAsync("SendTerminalOutput", {RawJson::Parse("\"" + chunk + "\"")}, {})));
    }
    // The negotiation, the handshake and the first send, which the server holds.
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] { return CountOf(stub_.Requests(), "POST") == 3; }));
    auto ping = Start(connection->InvokeAsync("DaemonPing", {}, {}, QueuePlace::Ahead));
    peer->StartReading();
    // Behind the one send the server held, ahead of the rest.
    std::vector<std::string> targets;
    std::string pingId;
    for (int i = 0; i < 9; ++i) {
        auto record = ParseRecord(peer->Receive());
        targets.push_back(Member(record, "target"));
        if (targets.back() == "DaemonPing") {
            pingId = Member(record, "invocationId");
        }
    }
    EXPECT_EQ(targets[1], "DaemonPing");
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "SendTerminalOutput"), 8);
    EXPECT_EQ(peer->PollCount(), 3) << "every send went out while the same poll was held";
    peer->Send(Completion(pingId, R"("result":true)"));
    EXPECT_EQ(ping.get().Text(), "true");
    for (auto& send : sends) {
        send.get();
    }
}

class HubTransportFallback : public HubFixture {};

// Each try negotiates afresh: the stub answers a token spent by an earlier start with 404.
TEST_F(HubTransportFallback, MovesToTheNextTransportWhenOneCannotStart) {
    const std::vector<T> all{T::WebSockets, T::ServerSentEvents, T::LongPolling};
    const StubRequest negotiate{"POST", "/hub/negotiate?negotiateVersion=1", ""};
    struct Case {
        const char* name;
        std::vector<T> allowed;
        std::vector<T> offered;
        std::vector<T> refused;
        T expected;
        std::vector<StubRequest> starts;
    };
    const Case cases[] = {
        {"the upgrade refused",
         all,
         all,
         {T::WebSockets},
         T::ServerSentEvents,
         {negotiate, {"GET", "/hub?id=token-1", ""}, negotiate, {"GET", "/hub?id=token-2", ""}}},
        {"the upgrade and the stream refused",
         all,
         all,
         {T::WebSockets, T::ServerSentEvents},
         T::LongPolling,
         {negotiate,
          {"GET", "/hub?id=token-1", ""},
          negotiate,
          {"GET", "/hub?id=token-2", ""},
          negotiate,
          {"GET", "/hub?id=token-3", ""}}},
        {"the first poll refused",
         {T::LongPolling, T::WebSockets},
         all,
         {T::LongPolling},
         T::WebSockets,
         {negotiate, {"GET", "/hub?id=token-1", ""}, negotiate, {"GET", "/hub?id=token-2", ""}}},
        // The client's order, whatever the server's.
        {"offered in another order",
         all,
         {T::LongPolling, T::ServerSentEvents, T::WebSockets},
         {},
         T::WebSockets,
         {negotiate, {"GET", "/hub?id=token-1", ""}}},
        {"only one offered", all, {T::LongPolling}, {}, T::LongPolling, {negotiate, {"GET", "/hub?id=token-1", ""}}},
    };
    for (const auto& c : cases) {
        HubStub stub;
        stub.SetTransports(c.offered);
        for (const auto type : c.refused) {
            stub.RefuseStarts(type, 1);
        }
        auto options = Options();
        options.Url = stub.Url();
        options.Transports = c.allowed;
        auto connection = Make(options);
        Run(connection->StartAsync({}));
        auto peer = stub.NextPeer();
        ASSERT_NE(peer, nullptr) << c.name;
        EXPECT_EQ(connection->Transport(), c.expected) << c.name;
        EXPECT_EQ(peer->Transport, c.expected) << c.name;
        const auto requests = stub.Requests();
        ASSERT_GE(requests.size(), c.starts.size()) << c.name;
        EXPECT_EQ(std::vector<StubRequest>(requests.begin(), requests.begin() + c.starts.size()), c.starts) << c.name;
        Run(connection->DisposeAsync());
    }
}

TEST_F(HubTransportFallback, FailsNamingEachTransportWhenNoneStarts) {
    stub_.SetTransports({T::LongPolling, T::WebSockets, T::ServerSentEvents});
    stub_.RefuseStarts(T::WebSockets, 1, 403);
    stub_.RefuseStarts(T::ServerSentEvents, 1, 400);
    stub_.RefuseStarts(T::LongPolling, 1, 503);
    auto connection = Make(Options());
    EXPECT_EQ(FailureText<HubTransportException>(Start(connection->StartAsync({}))),
              "No transport could start: WebSockets: The WebSocket connection to the hub failed: Response status code "
              "does not indicate success: 403 (Forbidden). ServerSentEvents: The event stream from the hub did not "
              "open: Response status code does not indicate success: 400 (Bad Request). LongPolling: The first poll "
              "of the hub failed: Response status code does not indicate success: 503 (Service Unavailable).");
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    EXPECT_EQ(stub_.NegotiateCount(), 3U);
}

// A transport that started and then failed its handshake is not a transport problem.
TEST_F(HubTransportFallback, AHandshakeRefusedOverAStartedTransportIsNotRetriedOnAnother) {
    stub_.SetTransports({T::WebSockets, T::ServerSentEvents, T::LongPolling});
    stub_.SetHandshake(HandshakeMode::Error, "Requested protocol 'json' is not available.");
    auto options = Options();
    options.Transports = {T::ServerSentEvents, T::LongPolling, T::WebSockets};
    auto connection = Make(options);
    EXPECT_EQ(FailureText<HubTransportException>(Start(connection->StartAsync({}))),
              "The server refused the handshake: Requested protocol 'json' is not available.");
    EXPECT_EQ(stub_.NegotiateCount(), 1U);
}

}  // namespace
}  // namespace Platform::SignalR::Testing
