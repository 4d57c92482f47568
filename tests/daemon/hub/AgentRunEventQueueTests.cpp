// The agent-run event queue and its sender against the fake server's REST side over loopback, with
// the retry waits in virtual time (and once on the real clock).
#include "daemon/hub/ServerConnectionTestSupport.hpp"

#include "platform/async/SystemClock.hpp"

namespace Velmorant::Tests::ServerConnectionTests {
namespace {

using Cli::Core::AgentRunHeartbeat;
using Cli::Core::AgentRunStarted;
using Cli::Core::AgentRunStopped;
using Cli::Core::MakeRef;
using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;

RestAnswer Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    RestAnswer answer;
    answer.Status = status;
    answer.Body = std::move(body);
    answer.Delay = delay;
    return answer;
}

class EventQueueTest : public ServerConnectionFixture {
protected:
    // The sender on its own, as the connection starts it, without the hub.
    void StartSender() { sender_ = Start(Connection()->ProcessEventQueueAsync(senderStop.Token())); }
    void StopSender() {
        senderStop.Cancel();
        ASSERT_EQ(sender_.wait_for(10s), std::future_status::ready);
        sender_.get();
    }
    ~EventQueueTest() override {
        if (sender_.valid()) StopSender();
    }

    static Cli::Core::AgentRunEventData Heartbeat(std::string sessionId) {
        return MakeRef(AgentRunHeartbeat{std::move(sessionId)});
    }
    std::vector<FakeServer::RestRequest> Posts() const { return server.RestRequestsTo(RestEndpoint::AgentRunEvents); }

    Platform::Async::CancelSource senderStop;

private:
    std::future<void> sender_;
};

TEST_F(EventQueueTest, AnEventIsPostedAsTypeAndDataToTheAgentsEventsUrl) {
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1",
                                           MakeRef(AgentRunStarted{"fix the bug", "opus", std::nullopt, "/src/r",
                                                                   "/src/r/.tessarine/worktrees/agent-1", "claude"}));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    auto post = Posts().at(0);
    EXPECT_EQ(post.Method, "POST");
    EXPECT_EQ(post.Path, "/api/agent-runs/a1/events");
    EXPECT_EQ(post.Id, "a1");
    EXPECT_EQ(post.Body,
              R"({"event_type":"AgentRunStarted","data":{"prompt":"fix the bug","model":"opus","effort":null,)"
              R"("repo_path":"/src/r","worktree_path":"/src/r/.tessarine/worktrees/agent-1","vendor":"claude"}})");
    EXPECT_EQ(post.Headers.TryGet("Authorization"), "Bearer token-1");
    auto contentType = post.Headers.TryGet("Content-Type");
    ASSERT_TRUE(contentType.has_value());
    EXPECT_TRUE(contentType->starts_with("application/json")) << *contentType;
}

TEST_F(EventQueueTest, EveryEventKindNamesItsRecordType) {
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", MakeRef(AgentRunStopped{"exited", 0}));
    Connection()->AppendAgentRunEventAsync("a1", MakeRef(AgentRunStopped{"user", std::nullopt}));
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s1"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, 3));
    auto posts = Posts();
    EXPECT_EQ(posts[0].Body, R"({"event_type":"AgentRunStopped","data":{"reason":"exited","exit_code":0}})");
    EXPECT_EQ(posts[1].Body, R"({"event_type":"AgentRunStopped","data":{"reason":"user","exit_code":null}})");
    EXPECT_EQ(posts[2].Body, R"({"event_type":"AgentRunHeartbeat","data":{"session_id":"s1"}})");
}

TEST_F(EventQueueTest, TheAgentIdIsOneEncodedPathSegment) {
    config.ServerUrl = server.BaseUrl() + "/";
    StartSender();
    Connection()->AppendAgentRunEventAsync("../../auth/refresh?x=1#y", Heartbeat("s"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    auto post = Posts().at(0);
    EXPECT_EQ(post.Path, "/api/agent-runs/..%2F..%2Fauth%2Frefresh%3Fx%3D1%23y/events");
    EXPECT_TRUE(post.Query.empty());
    EXPECT_TRUE(server.RestRequestsTo(RestEndpoint::AuthRefresh).empty());
}

TEST_F(EventQueueTest, WithoutStoredCredentialsNoAuthorizationIsSent) {
    accessToken.reset();
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    EXPECT_FALSE(Posts().at(0).Headers.TryGet("Authorization").has_value());
}

TEST_F(EventQueueTest, AfterALogoutTheOldTokenIsNoLongerSent) {
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s1"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    accessToken.reset();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s2"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, 2));
    auto posts = Posts();
    EXPECT_EQ(posts.at(0).Headers.TryGet("Authorization"), "Bearer token-1");
    EXPECT_FALSE(posts.at(1).Headers.TryGet("Authorization").has_value());
}

// Fails each post with the given statuses, checking the wait before each retry to the millisecond.
void ExpectRetriesAfter(ServerConnectionFixture& fixture, const std::vector<std::chrono::seconds>& waits) {
    std::size_t attempt = 0;
    for (auto wait : waits) {
        ++attempt;
        ASSERT_TRUE(fixture.server.WaitForRestRequest(RestEndpoint::AgentRunEvents, attempt));
        fixture.clock.WaitForPending(1);
        ASSERT_TRUE(
            fixture.logs->WaitForMessage(fmt::format("Failed to post agent run event, retrying in {}s", wait.count())))
            << "attempt " << attempt;
        fixture.clock.Advance(wait - 1ms);
        EXPECT_EQ(fixture.clock.PendingCount(), 1u) << "attempt " << attempt << " retried early";
        fixture.clock.Advance(1ms);
    }
    ASSERT_TRUE(fixture.server.WaitForRestRequest(RestEndpoint::AgentRunEvents, waits.size() + 1));
}

TEST_F(EventQueueTest, ServerErrorsAreRetriedWithDoublingWaitsUntilAccepted) {
    for (int i = 0; i < 3; ++i) server.QueueRestAnswer(RestEndpoint::AgentRunEvents, Answer(500, "{}"));
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s1"));
    Connection()->AppendAgentRunEventAsync("a2", Heartbeat("s2"));
    ExpectRetriesAfter(*this, {1s, 2s, 4s});
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, 5));
    auto posts = Posts();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(posts[i].Body, posts[0].Body);
    EXPECT_EQ(posts[4].Id, "a2");
    auto warnings = logs->Named("LogEventPostFailed");
    ASSERT_EQ(warnings.size(), 3u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.Level, Platform::Log::LogLevel::Warning);
        EXPECT_TRUE(w.HasError);
    }
}

// The same back-off on the real clock: the retries come no sooner than 1 s and then 2 s apart.
TEST_F(EventQueueTest, RetriesWaitOneThenTwoSecondsOfRealTime) {
    connectionClock = &Platform::Async::SystemClock::Instance();
    for (int i = 0; i < 2; ++i) server.QueueRestAnswer(RestEndpoint::AgentRunEvents, Answer(500, "{}"));
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s1"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, 3, 20s));
    const auto posts = Posts();
    EXPECT_GE(posts[1].At - posts[0].At, 1s);
    EXPECT_GE(posts[2].At - posts[1].At, 2s);
    EXPECT_EQ(posts[2].Body, posts[0].Body);
    EXPECT_EQ(logs->Named("LogEventPostFailed").size(), 2u);
}

TEST_F(EventQueueTest, ALongOutageGrowsTheWaitToThirtySecondsAndKeepsIt) {
    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(503, "down"));
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s1"));
    // The answer changes before the last retry is released.
    std::vector<std::chrono::seconds> waits{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    std::size_t attempt = 0;
    for (auto wait : waits) {
        ++attempt;
        ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, attempt));
        clock.WaitForPending(1);
        ASSERT_TRUE(logs->WaitForMessage(fmt::format("Failed to post agent run event, retrying in {}s", wait.count())));
        if (attempt == waits.size()) server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(200, "{}"));
        clock.Advance(wait);
    }
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, waits.size() + 1));
    EXPECT_EQ(logs->Named("LogEventPostFailed").size(), waits.size());
}

TEST_F(EventQueueTest, TheOldestWaitingEventIsDroppedWhenAThousandAndOneWait) {
    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(500, "{}"));
    StartSender();
    Connection()->AppendAgentRunEventAsync("in-flight", Heartbeat("s"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    clock.WaitForPending(1);
    for (int i = 1; i <= 1001; ++i) Connection()->AppendAgentRunEventAsync("e" + std::to_string(i), Heartbeat("s"));
    EXPECT_EQ(Connection()->QueuedEventCount(), 1000u);

    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(200, "{}"));
    clock.Advance(1s);
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents, 1002, 60s));
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1002u);
    EXPECT_EQ(posts[0].Id, "in-flight");
    EXPECT_EQ(posts[1].Id, "in-flight");
    for (int i = 2; i <= 1001; ++i) ASSERT_EQ(posts[i].Id, "e" + std::to_string(i)) << "position " << i;
}

TEST_F(EventQueueTest, AStopDuringTheWaitEndsTheSenderWithoutPostingAgain) {
    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(500, "{}"));
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s"));
    Connection()->AppendAgentRunEventAsync("a2", Heartbeat("s"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    clock.WaitForPending(1);
    StopSender();
    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(EventQueueTest, AStopDuringAPostAbandonsIt) {
    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(200, "{}", 60s));
    StartSender();
    Connection()->AppendAgentRunEventAsync("a1", Heartbeat("s"));
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    StopSender();
    EXPECT_TRUE(logs->Named("LogEventPostFailed").empty());
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(EventQueueTest, ConnectStartsTheSenderAndDisposalEndsItEvenWhileTheServerRefusesEvents) {
    server.SetRestAnswer(RestEndpoint::AgentRunEvents, Answer(500, "{}"));
    Connection()->AppendAgentRunEventAsync("queued-before-connect", Heartbeat("s"));
    ConnectNow();
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::AgentRunEvents));
    EXPECT_EQ(Posts().at(0).Id, "queued-before-connect");
    clock.WaitForPending(1);
    // The stopping signal has not fired: disposal must still not wait for the server.
    Run(Connection()->DisposeAsync(), 10s);
    Connection()->AppendAgentRunEventAsync("after-dispose", Heartbeat("s"));
    EXPECT_EQ(Connection()->QueuedEventCount(), 0u);
    EXPECT_EQ(Posts().size(), 1u);
}

}  // namespace
}  // namespace Velmorant::Tests::ServerConnectionTests
