// The hub client's bounds against a real socket peer on 127.0.0.1: senders wait for room while the
// peer stops reading, server calls beyond the bound stay unread, and nothing is lost or reordered.
#include "HubTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"

#include <atomic>
#include <set>
#include <thread>

namespace Platform::SignalR::Testing {
namespace {

using Json::RawJson;
namespace Support = Velmorant::Tests::Support;

class HubBackpressure : public HubFixture {};

// Far more than loopback's socket buffers hold, so the writer is stuck long before the last send.
constexpr int Sends = 400;
const std::string Chunk(std::size_t{64} << 10, 'x');

RawJson Numbered(int i) { return RawJson::Parse("\"" + std::to_string(i) + ":" + Chunk + "\""); }

int NumberOf(const Json::JsonNode& record) {
    const auto arguments = Member(record, "arguments");
    return std::stoi(arguments.substr(2, arguments.find(':') - 2));
}

TEST_F(HubBackpressure, SendersWaitForRoomWhileThePeerStopsReadingAndACancelledWaitSendsNothing) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = Options();
    constexpr std::size_t Bound = std::size_t{256} << 10;
    options.MaxQueuedSendBytes = Bound;
    auto [connection, peer] = Connect(options);
    std::vector<Pending<void>> sends;
    for (int i = 0; i < Sends - 1; ++i) {
        sends.push_back(Start(connection->SendAsync("SendTerminalOutput", {Numbered(i)}, {})));
    }
    Async::CancelSource cancel;
    auto last = Start(connection->SendAsync("SendTerminalOutput", {Numbered(Sends - 1)}, cancel.Token()));
    EXPECT_FALSE(last.Ready(200ms));
    // The queue holds no more than its bound while the rest wait in line.
    EXPECT_GT(connection->QueuedSendBytes(), Chunk.size());
    EXPECT_LE(connection->QueuedSendBytes(), Bound);
    cancel.Cancel();
    ASSERT_TRUE(last.Ready());
    EXPECT_THROW(last.get(), Async::OperationCancelledException);

    peer->StartReading();
    for (auto& send : sends) {
        send.get();
    }
    for (int i = 0; i < Sends - 1; ++i) {
        auto record = ParseRecord(peer->Receive());
        ASSERT_EQ(NumberOf(record), i);
    }
    // The cancelled send never went out; the next one follows the last admitted at once.
    Run(connection->SendAsync("After", {}, {}));
    EXPECT_EQ(Member(ParseRecord(peer->Receive()), "target"), "After");
}

// A heartbeat behind megabytes of output waiting for room would miss its deadline on a slow link.
TEST_F(HubBackpressure, ACallAheadGoesBeforeEverySendNotYetWrittenAndSuchCallsKeepTheirOrder) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = Options();
    options.MaxQueuedSendBytes = std::size_t{256} << 10;
    auto [connection, peer] = Connect(options);
    std::vector<Pending<void>> sends;
    for (int i = 0; i < Sends; ++i) {
        sends.push_back(Start(connection->SendAsync("SendTerminalOutput", {Numbered(i)}, {})));
    }
    // Once the socket's buffers are full the writer is stuck in the middle of one frame; only what
    // it wrote by then, and that frame, may come first.
    std::this_thread::sleep_for(300ms);
    int written = 0;
    for (auto& send : sends) {
        written += send.Ready(0ms) ? 1 : 0;
    }
    ASSERT_LT(written, Sends / 2);
    auto first = Start(connection->InvokeAsync("Beat", {RawJson::Parse("1")}, {}, QueuePlace::Ahead));
    auto second = Start(connection->InvokeAsync("Beat", {RawJson::Parse("2")}, {}, QueuePlace::Ahead));

    peer->StartReading();
    int sendsSeen = 0;
    std::vector<std::string> beats;
    std::vector<int> sendsBeforeBeat;
    for (int received = 0; received < Sends + 2; ++received) {
        const auto record = ParseRecord(peer->Receive());
        if (Member(record, "target") == "Beat") {
            beats.push_back(Member(record, "arguments"));
            sendsBeforeBeat.push_back(sendsSeen);
            peer->Send(R"({"type":3,"invocationId":")" + Member(record, "invocationId") + R"(","result":true})");
        } else {
            ASSERT_EQ(NumberOf(record), sendsSeen++);
        }
    }
    EXPECT_EQ(beats, (std::vector<std::string>{"[1]", "[2]"}));
    ASSERT_EQ(sendsBeforeBeat.size(), 2u);
    EXPECT_LE(sendsBeforeBeat[0], written + 1);
    EXPECT_EQ(sendsBeforeBeat[1], sendsBeforeBeat[0]) << "a send came between the two";
    EXPECT_EQ(first.get().Text(), "true");
    EXPECT_EQ(second.get().Text(), "true");
    for (auto& send : sends) {
        send.get();
    }
}

TEST_F(HubBackpressure, RequestsBeyondTheBoundStayUnreadUntilOneFinishes) {
    auto options = Options();
    options.MaxServerCallsInFlight = 4;
    auto connection = Make(options);
    std::atomic<int> started{0};
    Async::CancelSource release;
    connection->OnRequest("Hold", [&](HubArguments arguments) -> boost::asio::awaitable<RawJson> {
        ++started;
        try {
            co_await Async::DelayAsync(std::chrono::hours(1), Async::SystemClock::Instance(), release.Token());
        } catch (const Async::OperationCancelledException&) {
        }
        co_return arguments.at(0);
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    constexpr int Requests = 50;
    for (int i = 0; i < Requests; ++i) {
        peer->Send(R"({"type":1,"invocationId":"r)" + std::to_string(i) + R"(","target":"Hold","arguments":[)" +
                   std::to_string(i) + "]}");
    }
    // Counted below, after a moment in which a fifth would have started.
    (void)Support::WaitUntil([&] { return started.load() >= 4; }, 10s, 10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started.load(), 4);
    release.Cancel();
    std::set<std::string> answered;
    for (int i = 0; i < Requests; ++i) {
        auto answer = ParseRecord(peer->Receive());
        answered.insert(Member(answer, "invocationId"));
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(Requests));
    EXPECT_EQ(started.load(), Requests);
}

TEST_F(HubBackpressure, AServerThatStopsReadingAnswersFindsItsRequestsUnread) {
    stub_.SetHandshake(HandshakeMode::Deaf);
    auto options = Options();
    options.MaxQueuedSendBytes = std::size_t{64} << 10;
    auto connection = Make(options);
    std::atomic<int> handled{0};
    connection->OnRequest("Big", [&](HubArguments arguments) -> boost::asio::awaitable<RawJson> {
        ++handled;
        co_return Numbered(std::stoi(std::string(arguments.at(0).Text())));
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    for (int i = 0; i < Sends; ++i) {
        peer->Send(R"({"type":1,"invocationId":"b)" + std::to_string(i) + R"(","target":"Big","arguments":[)" +
                   std::to_string(i) + "]}");
    }
    // Until a whole pause passes with no request handled.
    int seen = -1;
    (void)Support::WaitUntil(
        [&] {
            const int now = handled.load();
            const bool settled = now == seen;
            seen = now;
            return settled;
        },
        Support::DefaultAwaitLimit, 300ms);
    EXPECT_LT(handled.load(), Sends);
    peer->StartReading();
    std::set<std::string> answered;
    for (int i = 0; i < Sends; ++i) {
        answered.insert(Member(ParseRecord(peer->Receive()), "invocationId"));
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(Sends));
}

}  // namespace
}  // namespace Platform::SignalR::Testing
