// The hub client's messages over a real WebSocket on 127.0.0.1: invocations and their outcomes,
// the order of sends, how server calls are dispatched, and framing.
#include "HubTestSupport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "platform/signalr/HubLog.hpp"

#include <algorithm>
#include <atomic>
#include <map>

namespace Platform::SignalR::Testing {
namespace {

using Json::RawJson;

class HubMessaging : public HubFixture {};

TEST_F(HubMessaging, InvokeReturnsTheResultAndRaisesTheServerErrorUnchanged) {
    auto [connection, peer] = Connect(Options());
    auto add = Start(connection->InvokeAsync("Add", {RawJson::Parse("1"), RawJson::Parse(R"({"b":2})")}, {}));
    auto call = ParseRecord(peer->Receive());
    EXPECT_EQ(Member(call, "type"), "1");
    EXPECT_EQ(Member(call, "target"), "Add");
    EXPECT_EQ(Member(call, "arguments"), R"([1,{"b":2}])");
    const auto id = Member(call, "invocationId");
    peer->Send(Completion(id, R"("result":{"sum":3})"));
    EXPECT_EQ(add.get().Text(), R"({"sum":3})");

    const std::string serverText = "DAEMON_NAME_IN_USE: \"box\" is held by another daemon";
    auto rejected = Start(connection->InvokeAsync("DaemonConnect", {}, {}));
    auto second = ParseRecord(peer->Receive());
    EXPECT_NE(Member(second, "invocationId"), id);
    peer->Send(Completion(Member(second, "invocationId"),
                          R"("error":"DAEMON_NAME_IN_USE: \"box\" is held by another daemon")"));
    EXPECT_EQ(FailureText<HubException>(std::move(rejected)), serverText);

    auto nothing = Start(connection->InvokeAsync("AgentUnregistered", {}, {}));
    peer->Send(Completion(Member(ParseRecord(peer->Receive()), "invocationId")));
    EXPECT_FALSE(nothing.get().HasValue());
}

TEST_F(HubMessaging, CallsFailAtOnceWhenNotConnected) {
    auto connection = Make(Options());
    EXPECT_THROW(Run(connection->InvokeAsync("DaemonPing", {}, {})), HubNotConnectedException);
    EXPECT_THROW(Run(connection->SendAsync("SendTerminalOutput", {}, {})), HubNotConnectedException);
    EXPECT_EQ(stub_.Requests().size(), 0U);
}

TEST_F(HubMessaging, CancelledInvokeEndsWithCancellationAndItsLateAnswerIsIgnored) {
    auto [connection, peer] = Connect(Options());
    Async::CancelSource cancel;
    auto ping = Start(connection->InvokeAsync("DaemonPing", {}, cancel.Token()));
    auto call = ParseRecord(peer->Receive());
    cancel.Cancel();
    EXPECT_THROW(ping.get(), Async::OperationCancelledException);
    peer->Send(Completion(Member(call, "invocationId"), R"("result":true)"));
    auto next = Start(connection->InvokeAsync("DaemonPing", {}, {}));
    peer->Send(Completion(Member(ParseRecord(peer->Receive()), "invocationId"), R"("result":false)"));
    EXPECT_EQ(next.get().Text(), "false");
}

TEST_F(HubMessaging, SendsKeepTheirOrderUnderLoadEvenWhenNotAwaited) {
    auto [connection, peer] = Connect(Options());
    constexpr int Count = 5000;
    // Each call is queued before it returns: dropping the awaitable still sends, in call order.
    for (int i = 0; i < Count - 1; ++i) {
        auto ignored = connection->SendAsync("SendTerminalOutput", {RawJson::Parse(std::to_string(i))}, {});
    }
    Run(connection->SendAsync("SendTerminalOutput", {RawJson::Parse(std::to_string(Count - 1))}, {}));
    for (int i = 0; i < Count; ++i) {
        auto record = ParseRecord(peer->Receive());
        ASSERT_EQ(Member(record, "arguments"), "[" + std::to_string(i) + "]");
        ASSERT_EQ(Member(record, "invocationId"), "<absent>");
    }
}

TEST_F(HubMessaging, SendsAndInvokesShareOneQueue) {
    auto [connection, peer] = Connect(Options());
    auto first = connection->SendAsync("EvalStarted", {}, {});
    auto second = Start(connection->InvokeAsync("AgentRegistered", {}, {}));
    auto third = connection->SendAsync("EvalFinished", {}, {});
    EXPECT_EQ(Member(ParseRecord(peer->Receive()), "target"), "EvalStarted");
    auto invocation = ParseRecord(peer->Receive());
    EXPECT_EQ(Member(invocation, "target"), "AgentRegistered");
    EXPECT_EQ(Member(ParseRecord(peer->Receive()), "target"), "EvalFinished");
    peer->Send(Completion(Member(invocation, "invocationId")));
    second.get();
}

// A command handler that awaits an invocation answered on the same socket must not deadlock,
// and the next command must not start before it finished.
TEST_F(HubMessaging, CommandsRunOneAtATimeInArrivalOrderOffTheReceiveLoop) {
    auto connection = Make(Options());
    Recorder events;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    connection->On("LaunchAgent", [&](HubArguments arguments) -> boost::asio::awaitable<void> {
        if (++running > 1) {
            ++overlap;
        }
        const auto name = std::string(arguments.at(0).Text());
        events.Add("start " + name);
        auto registered = connection->InvokeAsync("AgentRegistered", {arguments.at(0)}, {});
        co_await std::move(registered);
        --running;
        events.Add("end " + name);
    });
    connection->On("StopAgent", [&](HubArguments arguments) -> boost::asio::awaitable<void> {
        if (++running > 1) {
            ++overlap;
        }
        --running;
        events.Add("stop " + std::string(arguments.at(0).Text()));
        co_return;
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    ASSERT_NE(peer, nullptr);
    // Three commands in one frame: the stop may look at the agents only after both launches.
    peer->SendFrame(
        "{\"type\":1,\"target\":\"LaunchAgent\",\"arguments\":[\"a\"]}\x1e"
        "{\"type\":1,\"target\":\"LaunchAgent\",\"arguments\":[\"b\"]}\x1e"
        "{\"type\":1,\"target\":\"StopAgent\",\"arguments\":[\"a\"]}\x1e");
    for (const char* agent : {"\"a\"", "\"b\""}) {
        auto call = ParseRecord(peer->Receive());
        EXPECT_EQ(Member(call, "arguments"), std::string("[") + agent + "]");
        peer->Send(Completion(Member(call, "invocationId")));
    }
    ASSERT_TRUE(events.WaitForCount(5));
    EXPECT_EQ(events.Lines(),
              (std::vector<std::string>{"start \"a\"", "end \"a\"", "start \"b\"", "end \"b\"", "stop \"a\""}));
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(HubMessaging, RequestsRunConcurrentlyAndAnswerWithACompletion) {
    auto connection = Make(Options());
    Async::CancelSource secondStarted;
    connection->OnRequest("RunQuestion", [&](HubArguments arguments) -> boost::asio::awaitable<RawJson> {
        if (arguments.at(0).Text() == "1") {
            // Finishes only once the second request runs too: serial dispatch would never get there.
            try {
                co_await Async::DelayAsync(std::chrono::hours(1), Async::SystemClock::Instance(),
                                           secondStarted.Token());
            } catch (const Async::OperationCancelledException&) {
            }
            co_return RawJson::Parse(R"({"success":true})");
        }
        secondStarted.Cancel();
        co_return RawJson::Parse("[\"/work\"]");
    });
    connection->OnRequest("PrepareEval", [](HubArguments) -> boost::asio::awaitable<RawJson> {
        throw std::runtime_error("no context for run r1");
        co_return RawJson();
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    peer->Send(R"({"type":1,"invocationId":"s1","target":"RunQuestion","arguments":[1]})");
    peer->Send(R"({"type":1,"invocationId":"s2","target":"RunQuestion","arguments":[2]})");
    peer->Send(R"({"type":1,"invocationId":"s3","target":"PrepareEval","arguments":[]})");
    peer->Send(R"({"type":1,"invocationId":"s4","target":"Unknown","arguments":[]})");
    peer->Send(R"({"type":4,"invocationId":"s5","target":"Stream","arguments":[]})");
    std::map<std::string, Json::JsonNode> answers;
    for (int i = 0; i < 5; ++i) {
        auto answer = ParseRecord(peer->Receive());
        EXPECT_EQ(Member(answer, "type"), "3");
        answers[Member(answer, "invocationId")] = answer;
    }
    EXPECT_EQ(Member(answers["s1"], "result"), R"({"success":true})");
    EXPECT_EQ(Member(answers["s2"], "result"), R"(["/work"])");
    EXPECT_EQ(Member(answers["s3"], "error"), "no context for run r1");
    EXPECT_EQ(Member(answers["s4"], "error"), "The client has no handler for 'Unknown'.");
    EXPECT_EQ(Member(answers["s5"], "error"), "Streaming is not supported by this client.");
}

TEST_F(HubMessaging, ACommandHandlerThatThrowsDoesNotStopTheNextCommandAndIsLogged) {
    auto provider = std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    Log::LoggerFactory factory(Log::LogLevel::Debug);
    factory.AddProvider(provider);
    auto options = Options();
    options.Logger = factory.CreateLogger(HubLog::Category);
    auto connection = Make(options);
    Recorder seen;
    connection->On("SendInput", [&](HubArguments arguments) -> boost::asio::awaitable<void> {
        seen.Add(std::string(arguments.at(0).Text()));
        if (arguments.at(0).Text() == "1") {
            throw std::runtime_error("agent gone");
        }
        co_return;
    });
    Run(connection->StartAsync({}));
    auto peer = stub_.NextPeer();
    peer->Send(R"({"type":1,"target":"SendInput","arguments":[1]})");
    peer->Send(R"({"type":1,"target":"NoSuchCommand","arguments":[]})");
    peer->Send(R"({"type":1,"target":"SendInput","arguments":[2]})");
    ASSERT_TRUE(seen.WaitForCount(2));
    EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(connection->State(), HubConnectionState::Connected);
    Run(connection->StopAsync());
    std::vector<std::string> logged;
    for (const auto& entry : provider->Entries()) {
        if (entry.EventName == "LogCommandFailed" || entry.EventName == "LogNoHandler") {
            logged.push_back(entry.Message + (entry.Error.empty() ? "" : " | error"));
            EXPECT_EQ(entry.Category, "Platform.SignalR.HubConnection");
        }
    }
    // The receive loop logs the dropped call while the queue runs the handler: either comes first.
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (std::vector<std::string>{"No handler for the hub method 'NoSuchCommand'; the call was dropped.",
                                                "The handler of the hub method 'SendInput' failed | error"}));
}

TEST_F(HubMessaging, RecordsAreSplitOnTheSeparatorWhateverTheFrames) {
    auto [connection, peer] = Connect(Options());
    auto first = Start(connection->InvokeAsync("Echo", {}, {}));
    auto second = Start(connection->InvokeAsync("Echo", {}, {}));
    const auto firstId = Member(ParseRecord(peer->Receive()), "invocationId");
    const auto secondId = Member(ParseRecord(peer->Receive()), "invocationId");
    const std::string one = Completion(firstId, R"("result":"one")") + '\x1e';
    const std::string two = Completion(secondId, R"("result":"two")") + '\x1e';
    // One record over three frames, the last frame carrying the next record whole.
    peer->SendFrame(one.substr(0, 10));
    peer->SendFrame(one.substr(10, 7));
    peer->SendFrame(one.substr(17) + "{\"type\":6}\x1e" + two);
    EXPECT_EQ(first.get().Text(), R"("one")");
    EXPECT_EQ(second.get().Text(), R"("two")");
}

}  // namespace
}  // namespace Platform::SignalR::Testing
