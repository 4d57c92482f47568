// The hub side of the server connection against the fake server over loopback: registration,
// connect retries in virtual time, reconnects, name rejection, dispatch and default answers.
#include "daemon/hub/ServerConnectionTestSupport.hpp"

#include <gmock/gmock.h>

#include "platform/async/OneShot.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/signalr/HubErrors.hpp"

namespace Velmorant::Tests::ServerConnectionTests {
namespace {

using Cli::Daemon::Services::ServerConnection;
using FakeServer::HubAnswer;
using Platform::SignalR::HubConnectionState;
namespace json = boost::json;

using HubTest = ServerConnectionFixture;

// Ready once the connection's reconnected callback has run.
std::future<void> Reconnected(ServerConnection& connection) {
    auto reconnected = std::make_shared<std::promise<void>>();
    connection.OnReconnectedCallback.Subscribe([reconnected]() -> asio::awaitable<void> {
        reconnected->set_value();
        co_return;
    });
    return reconnected->get_future();
}

TEST(ServerConnectionUrls, HubAndEventUrlsJoinWithOneSlashAndEncodeTheAgentId) {
    struct Case {
        std::string serverUrl;
        std::string hubUrl;
    };
    const Case hubCases[] = {
        {"http://h", "http://h/hubs/sessions"},
        {"http://h/", "http://h/hubs/sessions"},
        {"https://h:8443///", "https://h:8443/hubs/sessions"},
        {"http://h/base/", "http://h/base/hubs/sessions"},
    };
    for (const auto& c : hubCases) EXPECT_EQ(ServerConnection::HubUrlFor(c.serverUrl), c.hubUrl) << c.serverUrl;

    struct EventCase {
        std::string agentId;
        std::string url;
    };
    const EventCase eventCases[] = {
        {"a1", "http://h/api/agent-runs/a1/events"},
        {"0b6f-11aa_x.y~z", "http://h/api/agent-runs/0b6f-11aa_x.y~z/events"},
        {"../../auth/refresh", "http://h/api/agent-runs/..%2F..%2Fauth%2Frefresh/events"},
        {"a?x=1#f", "http://h/api/agent-runs/a%3Fx%3D1%23f/events"},
        {"a\r\nX-Injected: 1", "http://h/api/agent-runs/a%0D%0AX-Injected%3A%201/events"},
        {"", "http://h/api/agent-runs//events"},
    };
    for (const auto& c : eventCases)
        EXPECT_EQ(ServerConnection::EventsUrlFor("http://h//", c.agentId), c.url) << c.agentId;
}

TEST(ServerConnectionNameInUse, OnlyAHubErrorStartingWithTheCodeCounts) {
    using Platform::SignalR::HubException;
    EXPECT_TRUE(ServerConnection::IsNameInUse(std::make_exception_ptr(HubException("DAEMON_NAME_IN_USE: taken"))));
    EXPECT_FALSE(ServerConnection::IsNameInUse(std::make_exception_ptr(HubException("Error: DAEMON_NAME_IN_USE"))));
    EXPECT_FALSE(ServerConnection::IsNameInUse(std::make_exception_ptr(HubException("daemon_name_in_use"))));
    EXPECT_FALSE(ServerConnection::IsNameInUse(
        std::make_exception_ptr(Platform::SignalR::HubTransportException("DAEMON_NAME_IN_USE"))));
    EXPECT_FALSE(ServerConnection::IsNameInUse(nullptr));
}

TEST(ServerConnectionPlatform, NamesTheKernelAndTheArchitecture) {
    const auto text = ServerConnection::PlatformText();
    EXPECT_TRUE(text.starts_with("Linux ")) << text;
#if defined(__x86_64__)
    EXPECT_TRUE(text.ends_with(" X64")) << text;
#elif defined(__aarch64__)
    EXPECT_TRUE(text.ends_with(" Arm64")) << text;
#endif
}

TEST_F(HubTest, RegistersWithTheDaemonsDetailsAndTheMergedRepositoryPaths) {
    knownRepoPaths = {"/work", "/src/b"};
    config.AllowedRepos = {"/work/*", "/extra/", "/extra/**", "/src/b"};
    Connection()->LiveAgentIdsProvider.Set([] { return std::vector<std::string>{"a1", "a2"}; });
    ConnectNow();

    auto calls = server.CallsNamed("DaemonConnect");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].Arguments.size(), 1u);
    auto registration = ParseJson(calls[0].Arguments[0]).as_object();
    EXPECT_EQ(registration.at("name"), "laptop");
    EXPECT_EQ(json::value_to<std::string>(registration.at("platform")), ServerConnection::PlatformText());
    EXPECT_EQ(registration.at("repo_paths"), ParseJson(R"(["/work","/src/b","/extra"])"));
    EXPECT_EQ(registration.at("max_agents"), 3);
    EXPECT_EQ(registration.at("live_agent_ids"), ParseJson(R"(["a1","a2"])"));
    EXPECT_EQ(registration.at("instance_id"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(registration.at("version"), "1.4.0+abc123");
    EXPECT_EQ(registration.at("supported_vendors"), ParseJson(R"(["claude","codex"])"));

    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].BearerToken, "token-1");
    EXPECT_EQ(connections[0].NegotiateBearerToken, "token-1");
    EXPECT_FALSE(connections[0].TokenInQuery);
    EXPECT_TRUE(logs->WaitForMessage("Connecting to " + config.ServerUrl + "..."));
    EXPECT_TRUE(logs->WaitForMessage("Connected and registered as 'laptop'"));
    EXPECT_EQ(Connection()->State(), HubConnectionState::Connected);
}

TEST_F(HubTest, RegistrationWithoutProviderOrPatternsSendsEmptyListsAndTheKnownPaths) {
    knownRepoPaths = {"/a", "/b"};
    config.SupportedVendors.reset();
    ConnectNow();
    auto registration = ParseJson(server.CallsNamed("DaemonConnect").at(0).Arguments.at(0)).as_object();
    EXPECT_EQ(registration.at("repo_paths"), ParseJson(R"(["/a","/b"])"));
    EXPECT_EQ(registration.at("live_agent_ids"), ParseJson("[]"));
    EXPECT_TRUE(registration.at("supported_vendors").is_null());
}

TEST_F(HubTest, WithoutStoredCredentialsTheHubIsReachedWithoutAToken) {
    accessToken.reset();
    ConnectNow();
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections[0].BearerToken.has_value());
    EXPECT_FALSE(connections[0].NegotiateBearerToken.has_value());
}

TEST_F(HubTest, FailedAttemptsWaitOneTwoFiveTenThenThirtySecondsOfVirtualTime) {
    const std::chrono::seconds expected[] = {1s, 2s, 5s, 10s, 30s, 30s, 30s};
    server.RefuseConnections(std::size(expected));
    auto connected = Start(Connection()->ConnectAsync(stopping.Token()));
    int attempt = 0;
    for (auto delay : expected) {
        ++attempt;
        clock.WaitForPending(1);
        ASSERT_TRUE(
            logs->WaitForMessage(fmt::format("Connection attempt {} failed, retrying in {}s", attempt, delay.count())));
        clock.Advance(delay - 1ms);
        EXPECT_EQ(clock.PendingCount(), 1u) << "attempt " << attempt << " retried early";
        clock.Advance(1ms);
    }
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
    connected.get();
    EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 1u);
    auto failures = logs->Named("LogConnectionAttemptFailed");
    ASSERT_EQ(failures.size(), std::size(expected));
    for (const auto& f : failures) {
        EXPECT_EQ(f.Level, Platform::Log::LogLevel::Warning);
        EXPECT_TRUE(f.HasError);
    }
}

// The hub client's own reconnects follow the same table, on the hub client's clock.
TEST_F(HubTest, ReconnectsOfALostConnectionWaitOneTwoFiveTenThenThirtySecondsOfVirtualTime) {
    hubClientClock = &hubClock;
    ConnectNow();
    const std::chrono::seconds expected[] = {1s, 2s, 5s, 10s, 30s, 30s};
    server.RefuseConnections(std::size(expected) - 1);
    ASSERT_EQ(server.DropConnections(), 1u);
    for (std::size_t retry = 0; retry < std::size(expected); ++retry) {
        if (retry == 0) {
            ASSERT_TRUE(logs->WaitForEvent("LogReconnecting"));
        } else {
            ASSERT_TRUE(logs->WaitForEvent("LogReconnectAttemptFailed", retry));
        }
        hubClock.WaitForPending(1);
        hubClock.Advance(expected[retry] - 1ms);
        EXPECT_EQ(logs->Named("LogReconnectAttemptFailed").size(), retry) << "retry " << retry << " came early";
        EXPECT_EQ(hubClock.PendingCount(), 1u) << "retry " << retry << " came early";
        hubClock.Advance(1ms);
    }
    ASSERT_TRUE(server.WaitForCall("DaemonConnect", 2, 20s).has_value());
    EXPECT_EQ(logs->Named("LogReconnectAttemptFailed").size(), std::size(expected) - 1);
}

struct RegistrationFailureCase {
    std::string name;
    HubAnswer answer;
    // The server refused: the connection is fine. It never answered (while its pings went on):
    // the connection may be dead, so the next attempt starts on a fresh one.
    bool unanswered;
};

class RegistrationFailureTest : public ServerConnectionFixture,
                                public ::testing::WithParamInterface<RegistrationFailureCase> {};

TEST_P(RegistrationFailureTest, TheNextAttemptRegistersAgainOnTheRightConnection) {
    const auto& param = GetParam();
    server.QueueAnswer("DaemonConnect", param.answer);
    auto connected = Start(Connection()->ConnectAsync(stopping.Token()));
    if (param.unanswered) {
        ASSERT_TRUE(server.WaitForCall("DaemonConnect", 1, 20s).has_value());
        clock.WaitForPending(1);
        clock.Advance(ServerConnection::RegistrationTimeout - 1ms);
        EXPECT_FALSE(logs->WaitForEvent("LogConnectionAttemptFailed", 1, 200ms)) << "gave up early";
        clock.Advance(1ms);
    }
    // Logged once the registration's own time limit is gone (and an unanswered connection
    // stopped): the one wait left is the retry's.
    ASSERT_TRUE(logs->WaitForMessage("Connection attempt 1 failed, retrying in 1s"));
    auto failed = logs->Named("LogConnectionAttemptFailed");
    ASSERT_EQ(failed.size(), 1u);
    if (param.unanswered) {
        EXPECT_THAT(failed[0].Error, ::testing::HasSubstr("The server did not answer DaemonConnect within 15 s."));
        EXPECT_TRUE(server.WaitForNoOpenConnection(10s));
    }
    clock.WaitForPending(1);
    clock.Advance(1s);
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
    connected.get();

    auto calls = server.CallsNamed("DaemonConnect");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ConnectionSerial == calls[1].ConnectionSerial, !param.unanswered);
    EXPECT_EQ(server.RestRequestsTo(FakeServer::RestEndpoint::Negotiate).size(), param.unanswered ? 2u : 1u);
    EXPECT_EQ(server.Connections().size(), param.unanswered ? 2u : 1u);
    // A stopped connection's close is the loop's own: no second loop registers again.
    EXPECT_FALSE(server.WaitForCall("DaemonConnect", 3, 500ms).has_value());
    EXPECT_TRUE(logs->Named("LogConnectionClosed").empty());
    EXPECT_EQ(Connection()->State(), HubConnectionState::Connected);
    EXPECT_TRUE(server.ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationFailureTest,
    ::testing::Values(RegistrationFailureCase{"Refused", HubAnswer::Error("Registration store unavailable"), false},
                      RegistrationFailureCase{"Unanswered", HubAnswer::None(), true}),
    [](const auto& info) { return info.param.name; });

// The heartbeat's re-registration and the one after an automatic reconnect are bounded too. The
// latter runs among the hub client's events, so a hang there would also hold every later close.
TEST_F(HubTest, UnansweredReRegistrationsFailAsTimedOutAndLeaveTheReconnectPathsFree) {
    ConnectNow();
    server.QueueAnswer("DaemonConnect", HubAnswer::None());
    auto reRegistered = Start(Connection()->RegisterDaemon());
    ASSERT_TRUE(server.WaitForCall("DaemonConnect", 2, 20s).has_value());
    clock.WaitForPending(1);
    clock.Advance(ServerConnection::RegistrationTimeout);
    ASSERT_EQ(reRegistered.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(reRegistered.get(), Platform::Async::TimeoutException);

    server.QueueAnswer("DaemonConnect", HubAnswer::None());
    ASSERT_EQ(server.DropConnections(), 1u);
    ASSERT_TRUE(server.WaitForCall("DaemonConnect", 3, 20s).has_value());
    clock.WaitForPending(1);
    clock.Advance(ServerConnection::RegistrationTimeout);
    Run(Connection()->ForceReconnectAsync());
    auto fourth = server.WaitForCall("DaemonConnect", 4, 20s);
    ASSERT_TRUE(fourth.has_value()) << "the close after the unanswered re-registration was never handled";
    EXPECT_NE(fourth->ConnectionSerial, server.CallsNamed("DaemonConnect").at(2).ConnectionSerial);
}

struct NameRejectionCase {
    std::string errorText;
    bool rejectsName;
};

class NameRejectionTest : public ServerConnectionFixture, public ::testing::WithParamInterface<NameRejectionCase> {};

TEST_P(NameRejectionTest, OnlyAMessageStartingWithTheCodeEndsTheFirstConnection) {
    const auto& param = GetParam();
    server.QueueAnswer("DaemonConnect", HubAnswer::Error(param.errorText));
    std::vector<std::string> reasons;
    std::mutex mutex;
    Connection()->OnNameInUse.Subscribe([&](const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    });
    auto connected = Start(Connection()->ConnectAsync(stopping.Token()));
    if (param.rejectsName) {
        ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
        EXPECT_THROW(connected.get(), Platform::SignalR::HubException);
        EXPECT_EQ(reasons, std::vector<std::string>{param.errorText});
        auto rejected = logs->Named("LogNameInUse");
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].Level, Platform::Log::LogLevel::Error);
        EXPECT_EQ(rejected[0].Message,
                  "Daemon name 'laptop' is already in use by another live daemon on this account. "
                  "Server rejected DaemonConnect: " +
                      param.errorText);
        EXPECT_FALSE(rejected[0].HasError);
        EXPECT_TRUE(logs->Named("LogConnectionAttemptFailed").empty());
    } else {
        ASSERT_TRUE(logs->WaitForEvent("LogConnectionAttemptFailed"));
        clock.WaitForPending(1);
        clock.Advance(1s);
        ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
        connected.get();
        EXPECT_TRUE(reasons.empty());
        EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, NameRejectionTest,
                         ::testing::Values(NameRejectionCase{"DAEMON_NAME_IN_USE: 'laptop' is connected", true},
                                           NameRejectionCase{"DAEMON_NAME_IN_USE", true},
                                           NameRejectionCase{"Rejected: DAEMON_NAME_IN_USE", false},
                                           NameRejectionCase{"daemon_name_in_use: lower case", false}));

TEST_F(HubTest, AStopDuringTheRetryWaitEndsTheConnectAsCancelled) {
    server.RefuseConnections(1);
    auto connected = Start(Connection()->ConnectAsync(stopping.Token()));
    clock.WaitForPending(1);
    stopping.Cancel();
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(connected.get(), Platform::Async::OperationCancelledException);
}

TEST_F(HubTest, AStopDuringTheHandshakeEndsTheConnectAsCancelledWithoutAFailedAttempt) {
    server.IgnoreHandshakes(1);
    auto connected = Start(Connection()->ConnectAsync(stopping.Token()));
    ASSERT_TRUE(logs->WaitForMessage("Connecting to " + config.ServerUrl + "..."));
    ASSERT_TRUE(server.WaitForRestRequest(FakeServer::RestEndpoint::Negotiate));
    stopping.Cancel();
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(connected.get(), Platform::Async::OperationCancelledException);
    EXPECT_TRUE(logs->Named("LogConnectionAttemptFailed").empty());
    EXPECT_TRUE(server.CallsNamed("DaemonConnect").empty());
}

TEST_F(HubTest, ADroppedConnectionReconnectsAndRegistersAgain) {
    ConnectNow();
    auto reconnected = Reconnected(*Connection());
    Connection()->LiveAgentIdsProvider.Set([] { return std::vector<std::string>{"a7"}; });
    ASSERT_EQ(server.DropConnections(), 1u);

    auto second = server.WaitForCall("DaemonConnect", 2, 20s);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->ConnectionSerial, server.CallsNamed("DaemonConnect").at(0).ConnectionSerial);
    EXPECT_EQ(ParseJson(second->Arguments.at(0)).at("live_agent_ids"), ParseJson(R"(["a7"])"));
    ASSERT_EQ(reconnected.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(logs->WaitForMessage("Reconnected to server, re-registering daemon"));
}

TEST_F(HubTest, AClosedConnectionIsConnectedAgainThroughTheRetryLoop) {
    ConnectNow();
    auto reconnected = Reconnected(*Connection());
    ASSERT_EQ(server.CloseConnections(std::string("Server is restarting"), false), 1u);

    auto second = server.WaitForCall("DaemonConnect", 2, 20s);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->ConnectionSerial, server.CallsNamed("DaemonConnect").at(0).ConnectionSerial);
    ASSERT_EQ(reconnected.wait_for(20s), std::future_status::ready);
    auto closed = logs->Named("LogConnectionClosed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].Message, "SignalR connection closed, will reconnect");
    EXPECT_TRUE(closed[0].HasError);
}

TEST_F(HubTest, ForceReconnectStopsTheConnectionAndTheClosedHandlerRegistersAgain) {
    ConnectNow();
    Run(Connection()->ForceReconnectAsync());
    auto second = server.WaitForCall("DaemonConnect", 2, 20s);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->ConnectionSerial, server.CallsNamed("DaemonConnect").at(0).ConnectionSerial);
    EXPECT_TRUE(logs->Named("LogConnectionClosed").size() == 1u);
}

TEST_F(HubTest, ANameRejectedAtALaterRegistrationRaisesOnNameInUse) {
    ConnectNow();
    std::promise<std::string> rejected;
    Connection()->OnNameInUse.Subscribe([&](const std::string& reason) { rejected.set_value(reason); });
    server.SetAnswer("DaemonConnect", HubAnswer::Error("DAEMON_NAME_IN_USE: another laptop"));
    server.DropConnections();
    auto reason = rejected.get_future();
    ASSERT_EQ(reason.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reason.get(), "DAEMON_NAME_IN_USE: another laptop");
    EXPECT_TRUE(logs->WaitForEvent("LogNameInUse"));
}

TEST_F(HubTest, HeartbeatReRegistrationRejectedForTheNameFailsWithTheHubError) {
    ConnectNow();
    server.SetAnswer("DaemonConnect", HubAnswer::Error("DAEMON_NAME_IN_USE: x"));
    int raised = 0;
    Connection()->OnNameInUse.Subscribe([&](const std::string&) { ++raised; });
    std::exception_ptr failure;
    try {
        Run(Connection()->RegisterDaemon());
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_TRUE(ServerConnection::IsNameInUse(failure));
    EXPECT_EQ(raised, 1);
}

TEST_F(HubTest, AfterDisposalAClosedConnectionIsNotReconnected) {
    ConnectNow();
    Run(Connection()->DisposeAsync());
    EXPECT_TRUE(server.WaitForNoOpenConnection(10s));
    EXPECT_FALSE(server.WaitForHandshakes(2, 300ms));
    EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 1u);
    EXPECT_TRUE(logs->Named("LogConnectionClosed").empty());
}

TEST_F(HubTest, PingReturnsTheServersAnswerAndFailsAtOnceWhenNotConnected) {
    auto token = stopping.Token();
    EXPECT_THROW(Run(Connection()->PingAsync(token)), Platform::SignalR::HubNotConnectedException);
    ConnectNow();
    server.QueueAnswer("DaemonPing", HubAnswer::Result("true"));
    server.QueueAnswer("DaemonPing", HubAnswer::Result("false"));
    EXPECT_TRUE(Run(Connection()->PingAsync(token)));
    EXPECT_FALSE(Run(Connection()->PingAsync(token)));
    auto pings = server.CallsNamed("DaemonPing");
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_TRUE(pings[0].Arguments.empty());
    EXPECT_TRUE(pings[0].InvocationId.has_value());
}

TEST_F(HubTest, UpdateRepoPathsSendsTheMergedPathsAndSwallowsFailures) {
    Run(Connection()->UpdateRepoPathsAsync());  // not connected: logged, not raised
    EXPECT_EQ(logs->Named("LogRepoPathUpdateFailed").size(), 1u);
    EXPECT_EQ(logs->Named("LogRepoPathUpdateFailed")[0].Level, Platform::Log::LogLevel::Debug);

    knownRepoPaths = {"/r1"};
    config.AllowedRepos = {"/r2/*"};
    ConnectNow();
    Run(Connection()->UpdateRepoPathsAsync());
    auto calls = server.CallsNamed("DaemonUpdateRepoPaths");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(ParseJson(calls[0].Arguments.at(0)), ParseJson(R"(["/r1","/r2"])"));
}

// ---- Wrappers ---------------------------------------------------------------------------------

struct WrapperCase {
    std::string method;
    bool invoke;  // an invocation with an id, else a send
    std::function<asio::awaitable<void>(ServerConnection&)> call;
    std::vector<std::string> arguments;
};

TEST_F(HubTest, EachWrapperCallsItsMethodWithItsArgumentsInOrder) {
    ConnectNow();
    const std::vector<WrapperCase> cases = {
        {"AgentRegistered",
         true,
         [](ServerConnection& c) { return c.AgentRegisteredAsync("a1", "fix it", "opus", std::nullopt, "/r"); },
         {R"({"agent_id":"a1","prompt":"fix it","model":"opus","effort":null,"repo_path":"/r"})"}},
        {"AgentStatusChanged",
         true,
         [](ServerConnection& c) { return c.AgentStatusChangedAsync("a1", "Running", "s1"); },
         {R"({"agent_id":"a1","status":"Running","session_id":"s1"})"}},
        {"AgentUnregistered",
         true,
         [](ServerConnection& c) { return c.AgentUnregisteredAsync("a1"); },
         {R"({"agent_id":"a1"})"}},
        {"LaunchFailed",
         true,
         [](ServerConnection& c) { return c.LaunchFailedAsync("a1", "no such repo"); },
         {R"({"agent_id":"a1","reason":"no such repo"})"}},
        {"SendTerminalOutput",
         false,
         [](ServerConnection& c) { return c.SendTerminalOutputAsync("a1", "aGk="); },
         {R"({"agent_id":"a1","base64_data":"aGk="})"}},
        {"EvalStarted",
         false,
         [](ServerConnection& c) { return c.EvalStartedAsync("e1", "s1", "judge", 4); },
         {R"({"eval_run_id":"e1","session_id":"s1","judge_model":"judge","total_questions":4})"}},
        {"EvalQuestionStarted",
         false,
         [](ServerConnection& c) { return c.EvalQuestionStartedAsync("e1", "s1", 1, 4, "cat", "q1"); },
         {R"({"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":"cat","question_id":"q1"})"}},
        {"EvalQuestionCompleted",
         false,
         [](ServerConnection& c) { return c.EvalQuestionCompletedAsync("e1", "s1", 1, 4, "cat", "q1", 5, "good"); },
         {R"({"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":"cat","question_id":"q1","score":5,"verdict":"good"})"}},
        {"EvalQuestionFailed",
         false,
         [](ServerConnection& c) { return c.EvalQuestionFailedAsync("e1", "s1", 1, 4, "cat", "q1", "timeout"); },
         {R"({"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":"cat","question_id":"q1","reason":"timeout"})"}},
        {"EvalFinished",
         false,
         [](ServerConnection& c) { return c.EvalFinishedAsync("e1", "s1", 4, "fine"); },
         {R"({"eval_run_id":"e1","session_id":"s1","overall_score":4,"summary":"fine"})"}},
        {"EvalFailed",
         false,
         [](ServerConnection& c) { return c.EvalFailedAsync("e1", "s1", "broken"); },
         {R"({"eval_run_id":"e1","session_id":"s1","reason":"broken"})"}},
        {"EvalRetrospectiveStarted",
         false,
         [](ServerConnection& c) { return c.EvalRetrospectiveStartedAsync("s1", "e1"); },
         {R"({"session_id":"s1","eval_run_id":"e1"})"}},
        {"EvalRetrospectiveCompleted",
         false,
         [](ServerConnection& c) { return c.EvalRetrospectiveCompletedAsync("s1", "e1"); },
         {R"({"session_id":"s1","eval_run_id":"e1"})"}},
        {"EvalRetrospectiveFailed",
         false,
         [](ServerConnection& c) { return c.EvalRetrospectiveFailedAsync("s1", "e1", "no"); },
         {R"({"session_id":"s1","eval_run_id":"e1","reason":"no"})"}},
    };
    for (const auto& c : cases) {
        Run(c.call(*Connection()));
        auto call = server.WaitForCall(c.method, 1, 10s);
        ASSERT_TRUE(call.has_value()) << c.method;
        EXPECT_EQ(call->InvocationId.has_value(), c.invoke) << c.method;
        ASSERT_EQ(call->Arguments.size(), c.arguments.size()) << c.method;
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            EXPECT_EQ(ParseJson(call->Arguments[i]), ParseJson(c.arguments[i])) << c.method << " argument " << i;
        }
    }
}

TEST_F(HubTest, RequestPermissionAndEndAgentSessionPassValuesOnAndReadTheAnswers) {
    ConnectNow();
    server.SetAnswer("RequestPermission",
                     HubAnswer::Result(R"({"behavior":"allow","apply_permissions":null,"updated_input":{"x":1}})"));
    auto input = Cli::Core::RawJson::Parse(R"({"command":"ls -la"})");
    auto token = stopping.Token();
    auto decision = Run(Connection()->RequestPermissionAsync("s1", "Bash", input, {}, token));
    EXPECT_EQ(decision.Behavior, "allow");
    ASSERT_TRUE(decision.UpdatedInput.has_value());
    EXPECT_EQ(ParseJson(std::string(decision.UpdatedInput->Text())), ParseJson(R"({"x":1})"));
    auto call = server.CallsNamed("RequestPermission").at(0);
    ASSERT_EQ(call.Arguments.size(), 4u);
    EXPECT_EQ(call.Arguments[0], R"("s1")");
    EXPECT_EQ(call.Arguments[1], R"("Bash")");
    EXPECT_EQ(ParseJson(call.Arguments[2]), ParseJson(R"({"command":"ls -la"})"));
    EXPECT_EQ(call.Arguments[3], "null");

    server.QueueAnswer("EndAgentSession", HubAnswer::Result(R"({"generate_whats_done":true,"session_id":"s9"})"));
    server.QueueAnswer("EndAgentSession", HubAnswer::Result("null"));
    auto ended = Run(Connection()->EndAgentSessionAsync("a1", "agent_stopped"));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->GenerateWhatsDone);
    EXPECT_EQ(ended->SessionId, "s9");
    EXPECT_FALSE(Run(Connection()->EndAgentSessionAsync("a1", "agent_stopped")));
    auto endCall = server.CallsNamed("EndAgentSession").at(0);
    EXPECT_EQ(endCall.Arguments, (std::vector<std::string>{R"("a1")", R"("agent_stopped")"}));
}

TEST_F(HubTest, AWrapperFailsWhenNotConnectedAndWithTheServersError) {
    EXPECT_THROW(Run(Connection()->AgentUnregisteredAsync("a1")), Platform::SignalR::HubNotConnectedException);
    ConnectNow();
    server.SetAnswer("AgentUnregistered", HubAnswer::Error("unknown agent"));
    try {
        Run(Connection()->AgentUnregisteredAsync("a1"));
        ADD_FAILURE() << "no error";
    } catch (const Platform::SignalR::HubException& e) {
        EXPECT_STREQ(e.what(), "unknown agent");
    }
}

// ---- The server's calls -----------------------------------------------------------------------

struct DefaultAnswerCase {
    std::string method;
    std::string argument;
    std::string answer;
};

TEST_F(HubTest, RequestsWithoutAHandlerGetTheDefaultAnswers) {
    ConnectNow();
    const DefaultAnswerCase cases[] = {
        {"PrepareEval",
         R"({"eval_run_id":"r1","session_id":"s1","model":"m","chain":false,"threshold_bytes":null,"questions":[]})",
         R"({"success":false,"error":"no handler","canonical_session_id":null,"trace_entries":0,"trace_chars":0,)"
         R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0})"},
        {"RunQuestion",
         R"({"eval_run_id":"r1","question":{"category":"c","id":"q","text":"t","prompt":"p","needs_tools":false},"index":0,"total":1})",
         R"({"success":false,"verdict":null,"error":"no handler","input_tokens":0,"output_tokens":0})"},
        {"FinalizeEval", R"({"eval_run_id":"r1","verdicts":[],"model":"m"})",
         R"({"success":false,"error":"no handler","aggregate":null})"},
        {"FindRepoForRemote", R"({"owner":"o","repo":"r","candidate_paths":["/x"]})", "[]"},
    };
    for (const auto& c : cases) {
        auto completion = server.Invoke(c.method, {c.argument});
        EXPECT_FALSE(completion.Error.has_value()) << c.method << ": " << completion.Error.value_or("");
        ASSERT_TRUE(completion.ResultJson.has_value()) << c.method;
        EXPECT_EQ(ParseJson(*completion.ResultJson), ParseJson(c.answer)) << c.method;
    }
}

TEST_F(HubTest, CommandsWithoutASubscriberAreDroppedWithoutError) {
    ConnectNow();
    server.Send("LaunchAgent", {R"({"agent_id":"a1","prompt":"p","kind":"Default"})"});
    server.Send("StopAgent", {R"("a1")"});
    server.Send("SendInput", {R"({"agent_id":"a1","text":"hi","attachment_ids":[]})"});
    server.Send("SendSpecialKey", {R"("a1")", R"("Escape")"});
    server.Send("ResizeTerminal", {R"({"agent_id":"a1","cols":80,"rows":24})"});
    server.Send("CancelEval", {R"({"eval_run_id":"r1"})"});
    // A request after the commands is answered only once they have been handled.
    auto completion = server.Invoke("FindRepoForRemote", {R"({"owner":"o","repo":"r","candidate_paths":[]})"});
    EXPECT_FALSE(completion.Error.has_value());
    EXPECT_TRUE(logs->Named("LogHandlerThrew").empty());
}

TEST_F(HubTest, HandlersReceiveTheirArgumentsAndTheirAnswersGoBack) {
    std::promise<std::string> key;
    std::promise<Cli::Core::ResizeTerminalCommand> resize;
    std::promise<std::string> cancelled;
    Connection()->OnSendSpecialKey.Subscribe([&](std::string agentId, std::string name) -> asio::awaitable<void> {
        key.set_value(agentId + ":" + name);
        co_return;
    });
    Connection()->OnResizeTerminal.Subscribe([&](Cli::Core::ResizeTerminalCommand command) -> asio::awaitable<void> {
        resize.set_value(command);
        co_return;
    });
    Connection()->CancelEvalHandler.Set([&](Cli::Core::CancelEvalCommand command) -> asio::awaitable<void> {
        cancelled.set_value(command.EvalRunId.value_or(""));
        co_return;
    });
    Connection()->PrepareEvalHandler.Set(
        [](Cli::Core::PrepareEvalCommand command) -> asio::awaitable<Cli::Core::PrepareResult> {
            Cli::Core::PrepareResult result;
            result.Success = true;
            result.CanonicalSessionId = command.SessionId;
            result.BytesSaved = 5000000000;
            co_return result;
        });
    ConnectNow();
    server.Send("SendSpecialKey", {R"("a1")", R"("CtrlC")"});
    server.Send("ResizeTerminal", {R"({"agent_id":"a1","cols":120,"rows":40})"});
    server.Send("CancelEval", {R"({"eval_run_id":"r7"})"});
    auto completion = server.Invoke(
        "PrepareEval", {R"({"eval_run_id":"r1","session_id":"s5","model":"m","chain":true,"questions":[]})"});
    ASSERT_TRUE(completion.ResultJson.has_value());
    auto answer = ParseJson(*completion.ResultJson);
    EXPECT_EQ(answer.at("success"), true);
    EXPECT_EQ(answer.at("canonical_session_id"), "s5");
    EXPECT_EQ(answer.at("bytes_saved"), 5000000000);

    auto keyFuture = key.get_future();
    auto resizeFuture = resize.get_future();
    auto cancelFuture = cancelled.get_future();
    ASSERT_EQ(keyFuture.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(resizeFuture.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(cancelFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(keyFuture.get(), "a1:CtrlC");
    auto command = resizeFuture.get();
    EXPECT_EQ(command.Cols, 120);
    EXPECT_EQ(command.Rows, 40);
    EXPECT_EQ(cancelFuture.get(), "r7");
}

TEST_F(HubTest, CommandsRunOneAtATimeWhileRequestsAreAnsweredMeanwhile) {
    Platform::Async::OneShot<void> gate;
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> launchStarted;
    std::promise<void> stopHandled;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    Connection()->OnLaunchAgent.Subscribe([&](Cli::Core::LaunchAgentCommand command) -> asio::awaitable<void> {
        note("launch " + command.AgentId.value_or(""));
        launchStarted.set_value();
        co_await gate.WaitAsync();
        note("launched");
    });
    Connection()->OnStopAgent.Subscribe([&](std::string agentId) -> asio::awaitable<void> {
        note("stop " + agentId);
        stopHandled.set_value();
        co_return;
    });
    Connection()->FindRepoForRemoteHandler.Set(
        [](Cli::Core::FindRepoForRemoteRequest request) -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{"/src/" + request.Repo.value_or("")};
        });
    ConnectNow();

    server.Send("LaunchAgent", {R"({"agent_id":"a1","prompt":"p","repo_path":"/r","kind":"Default"})"});
    ASSERT_EQ(launchStarted.get_future().wait_for(10s), std::future_status::ready);
    server.Send("StopAgent", {R"("a1")"});
    auto completion = server.Invoke("FindRepoForRemote", {R"({"owner":"o","repo":"tool","candidate_paths":[]})"});
    ASSERT_TRUE(completion.ResultJson.has_value());
    EXPECT_EQ(ParseJson(*completion.ResultJson), ParseJson(R"(["/src/tool"])"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, std::vector<std::string>{"launch a1"});
    }
    gate.SetValue();
    ASSERT_EQ(stopHandled.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"launch a1", "launched", "stop a1"}));
}

TEST_F(HubTest, AThrowingCommandHandlerIsLoggedAndTheNextCommandStillRuns) {
    std::promise<std::string> input;
    Connection()->OnLaunchAgent.Subscribe([](Cli::Core::LaunchAgentCommand) -> asio::awaitable<void> {
        throw std::runtime_error("worktree creation failed");
        co_return;
    });
    Connection()->OnSendInput.Subscribe([&](Cli::Core::SendInputCommand command) -> asio::awaitable<void> {
        input.set_value(command.Text.value_or(""));
        co_return;
    });
    ConnectNow();
    server.Send("LaunchAgent", {R"({"agent_id":"a1","prompt":"p","kind":"Default"})"});
    server.Send("SendInput", {R"({"agent_id":"a1","text":"hello","attachment_ids":[]})"});
    auto text = input.get_future();
    ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text.get(), "hello");
    auto threw = logs->Named("LogHandlerThrew");
    ASSERT_EQ(threw.size(), 1u);
    EXPECT_EQ(threw[0].Message, "Hub method 'LaunchAgent' handler threw — invocation dropped");
    EXPECT_EQ(threw[0].Level, Platform::Log::LogLevel::Error);
    EXPECT_TRUE(threw[0].HasError);
}

}  // namespace
}  // namespace Velmorant::Tests::ServerConnectionTests
