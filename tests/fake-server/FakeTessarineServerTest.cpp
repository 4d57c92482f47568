// Tests of the fake server itself, spoken to over real loopback sockets with the platform's HTTP and
// WebSocket clients as a raw hub client: the wire it writes, the scripts and faults, the records.
#include "fake-server/FakeTessarineServer.hpp"
#include "fake-server/HubScenarios.hpp"
#include "support/Await.hpp"
#include "support/TestCertificateAuthority.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/http/WebSocketClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace Velmorant::Tests::FakeServer {
namespace {

namespace json = boost::json;
using Platform::Http::HttpClient;
using Platform::Http::HttpContent;
using Platform::Http::HttpRequest;
using Platform::Http::HttpResponse;
using Platform::Http::WebSocketClient;
using Platform::Http::WebSocketMessageType;
using Platform::Http::WebSocketOptions;

constexpr char Rs = '\x1e';

class FakeServerTest : public ::testing::Test {
protected:
    template <class T>
    T Await(asio::awaitable<T> work) {
        return Velmorant::Tests::Support::Await(std::move(work), pool_);
    }

    FakeTessarineServer& Start(FakeTessarineServerOptions options = {}) {
        server_.emplace(pool_.get_executor(), std::move(options));
        server_->Start();
        return *server_;
    }

    HttpResponse Post(const std::string& url, std::string body, std::optional<std::string> bearer = std::nullopt) {
        HttpRequest request{"POST", url, {}, HttpContent::Json(std::move(body))};
        if (bearer) {
            request.Headers.Set("Authorization", "Bearer " + *bearer);
        }
        return Await(http_.SendAsync(std::move(request)));
    }

    HttpResponse Get(const std::string& url) { return Await(http_.GetAsync(url)); }

    // The connection token of a fresh negotiation.
    std::string Negotiate(std::optional<std::string> bearer = std::nullopt) {
        auto response = Post(server_->HubUrl() + "/negotiate?negotiateVersion=1", "", bearer);
        EXPECT_EQ(response.StatusCode, 200) << response.Body;
        return std::string(json::parse(response.Body).at("connectionToken").as_string());
    }

    std::unique_ptr<WebSocketClient> OpenSocket(const std::string& token,
                                                std::optional<std::string> bearer = std::nullopt) {
        WebSocketOptions options;
        if (bearer) {
            options.Headers.Set("Authorization", "Bearer " + *bearer);
        }
        auto socket =
            std::make_unique<WebSocketClient>(pool_.get_executor(), Platform::Async::SystemClock::Instance(), options);
        auto url = "ws" + server_->HubUrl().substr(4) + "?id=" + token;
        Await(socket->ConnectAsync(url));
        return socket;
    }

    // Negotiated, upgraded and past the handshake.
    std::unique_ptr<WebSocketClient> OpenHub(std::optional<std::string> bearer = std::nullopt) {
        auto socket = OpenSocket(Negotiate(bearer), bearer);
        Send(*socket, std::string(R"({"protocol":"json","version":1})") + Rs);
        EXPECT_EQ(Receive(*socket), "{}");
        return socket;
    }

    void Send(WebSocketClient& socket, std::string frame) { Await(socket.SendTextAsync(std::move(frame))); }

    // The next message of the hub (frames split on the record separator); "<closed>" at the end.
    std::string Receive(WebSocketClient& socket) {
        while (pending_.find(Rs) == std::string::npos) {
            auto message = Await(socket.ReceiveAsync());
            if (message.Type == WebSocketMessageType::Close) {
                return "<closed>";
            }
            pending_ += message.Data;
        }
        auto end = pending_.find(Rs);
        auto text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
    }

    // The next message other than a ping.
    json::object ReceiveObject(WebSocketClient& socket) {
        for (;;) {
            auto text = Receive(socket);
            if (text == "<closed>") {
                return json::object{{"closed", true}};
            }
            auto value = json::parse(text).as_object();
            if (value.at("type").as_int64() != 6) {
                return value;
            }
        }
    }

    asio::thread_pool pool_{3};
    HttpClient http_{pool_.get_executor(), Platform::Async::SystemClock::Instance()};
    std::string pending_;
    std::optional<FakeTessarineServer> server_;  // destroyed before the pool
};

TEST_F(FakeServerTest, NegotiateOffersWebSocketsAndATokenFromVersionOne) {
    auto& server = Start();
    auto v1 = json::parse(Post(server.HubUrl() + "/negotiate?negotiateVersion=1", "", "t1").Body).as_object();
    EXPECT_EQ(v1.at("negotiateVersion").as_int64(), 1);
    EXPECT_NE(v1.at("connectionToken"), v1.at("connectionId"));
    auto transport = v1.at("availableTransports").as_array().at(0).as_object();
    EXPECT_EQ(transport.at("transport"), "WebSockets");
    EXPECT_EQ(transport.at("transferFormats").as_array().at(0), "Text");

    auto v0 = json::parse(Post(server.HubUrl() + "/negotiate", "").Body).as_object();
    EXPECT_EQ(v0.at("negotiateVersion").as_int64(), 0);
    EXPECT_FALSE(v0.contains("connectionToken"));

    EXPECT_EQ(Get(server.HubUrl() + "/negotiate").StatusCode, 405);
    auto negotiations = server.RestRequestsTo(RestEndpoint::Negotiate);
    ASSERT_EQ(negotiations.size(), 3u);
    EXPECT_EQ(negotiations[0].Headers.TryGet("Authorization"), "Bearer t1");
}

TEST_F(FakeServerTest, UpgradeNeedsAnUnusedNegotiatedIdAndTheRequiredToken) {
    auto& server = Start();
    auto expectRefused = [&](const std::string& token, std::optional<std::string> bearer, int status) {
        try {
            OpenSocket(token, bearer);
            ADD_FAILURE() << "upgrade with " << token << " was accepted";
        } catch (const Platform::Http::HttpStatusException& e) {
            EXPECT_EQ(e.StatusCode, status);
        }
    };
    expectRefused("never-negotiated", std::nullopt, 404);
    auto token = Negotiate();
    auto first = OpenSocket(token);
    expectRefused(token, std::nullopt, 404);

    server.RequireToken("good");
    EXPECT_EQ(Post(server.HubUrl() + "/negotiate?negotiateVersion=1", "", "bad").StatusCode, 401);
    expectRefused(Negotiate("good"), "bad", 401);
    auto hub = OpenHub("good");
    auto records = server.Connections();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().BearerToken, "good");
    EXPECT_EQ(records.back().NegotiateBearerToken, "good");
    EXPECT_FALSE(records.back().TokenInQuery);
    EXPECT_TRUE(records.back().HandshakeDone);
}

TEST_F(FakeServerTest, TakenCallsAreHandedOverOnceAndTheOthersStay) {
    auto& server = Start();
    auto socket = OpenSocket(Negotiate());
    Send(*socket, std::string(R"({"protocol":"json","version":1})") + Rs);
    EXPECT_EQ(Receive(*socket), "{}");
    for (const char* target : {"DaemonPing", "AgentUnregistered", "DaemonPing"}) {
        Send(*socket, std::string(R"({"type":1,"target":")") + target + R"(","arguments":[)" +
                          (std::string(target) == "DaemonPing" ? "" : R"({"agent_id":"a1"})") + "]}" + Rs);
    }
    ASSERT_TRUE(server.WaitForCall("DaemonPing", 2));
    ASSERT_TRUE(server.WaitForCall("AgentUnregistered"));

    EXPECT_EQ(server.TakeCalls("DaemonPing").size(), 2u);
    EXPECT_TRUE(server.TakeCalls("DaemonPing").empty());
    const auto rest = server.TakeCalls();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Method, "AgentUnregistered");
    EXPECT_TRUE(server.Calls().empty());

    // Waits count only the calls still recorded: the taken ones no longer make up the count.
    EXPECT_FALSE(server.WaitForCall("DaemonPing", 1, 0ms));
    Send(*socket, std::string(R"({"type":1,"target":"DaemonPing","arguments":[]})") + Rs);
    ASSERT_TRUE(server.WaitForCall("DaemonPing", 1));
    EXPECT_FALSE(server.WaitForCall("DaemonPing", 2, 0ms));
    server.ClearRecords();
    EXPECT_FALSE(server.WaitForCall("DaemonPing", 1, 0ms));
}

TEST_F(FakeServerTest, MessagesAreSplitOnTheSeparatorWhateverTheFrames) {
    auto& server = Start();
    auto socket = OpenSocket(Negotiate());
    // The handshake and a first invocation share a frame; a second invocation spans two frames.
    Send(*socket, std::string(R"({"protocol":"json","version":1})") + Rs +
                      R"({"type":1,"invocationId":"1","target":"DaemonPing","arguments":[]})" + Rs);
    Send(*socket, R"({"type":1,"invocationId":"2","tar)");
    Send(*socket, std::string(R"(get":"AgentUnregistered","arguments":[{"agent_id":"a1"}]})") + Rs);
    EXPECT_EQ(Receive(*socket), "{}");
    auto first = ReceiveObject(*socket);
    EXPECT_EQ(first.at("invocationId"), "1");
    EXPECT_EQ(first.at("result"), true);
    auto second = ReceiveObject(*socket);
    EXPECT_EQ(second.at("invocationId"), "2");
    EXPECT_TRUE(second.at("result").is_null());
    auto call = server.WaitForCall("AgentUnregistered");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->Arguments, std::vector<std::string>{R"({"agent_id":"a1"})"});
    EXPECT_EQ(call->InvocationId, "2");
    EXPECT_TRUE(server.ProtocolErrors().empty());
}

TEST_F(FakeServerTest, QueuedAnswersGoFirstThenTheStandingOneThenTheDefault) {
    auto& server = Start();
    server.QueueAnswer("DaemonConnect", HubAnswer::Error("DAEMON_NAME_IN_USE: taken"));
    server.QueueAnswer("DaemonConnect", HubAnswer::None());
    server.QueueAnswer("DaemonConnect", HubAnswer::Result(R"({"late":true})", 50ms));
    server.SetAnswer("DaemonConnect", HubAnswer::Result("7"));
    auto socket = OpenHub();
    for (int id = 1; id <= 5; ++id) {
        Send(*socket, R"({"type":1,"invocationId":")" + std::to_string(id) +
                          R"(","target":"DaemonConnect","arguments":[{}]})" + Rs);
    }
    // Invocation 2 has no answer; 3 comes after its delay, behind 4 and 5.
    auto a1 = ReceiveObject(*socket);
    EXPECT_EQ(a1.at("invocationId"), "1");
    EXPECT_EQ(a1.at("error"), "DAEMON_NAME_IN_USE: taken");
    EXPECT_FALSE(a1.contains("result"));
    std::map<std::string, json::value> rest;
    for (int i = 0; i < 3; ++i) {
        auto m = ReceiveObject(*socket);
        rest[std::string(m.at("invocationId").as_string())] = m.at("result");
    }
    EXPECT_EQ(rest.count("2"), 0u);
    EXPECT_EQ(rest["3"], json::parse(R"({"late":true})"));
    EXPECT_EQ(rest["4"], 7);
    EXPECT_EQ(rest["5"], 7);
    EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 5u);
}

TEST_F(FakeServerTest, ProtocolViolationsAreRecordedAndCloseTheConnection) {
    const std::vector<std::string> violations = {
        "not json",
        R"({"invocationId":"1","target":"DaemonPing","arguments":[]})",
        R"({"type":1,"invocationId":"1","arguments":[]})",
        R"({"type":1,"invocationId":1,"target":"DaemonPing","arguments":[]})",
        R"({"type":1,"target":"DaemonPing"})",
        R"({"type":9,"sequenceId":1})",
        R"({"type":3})",
    };
    auto& server = Start();
    for (const auto& violation : violations) {
        SCOPED_TRACE(violation);
        server.ClearRecords();
        pending_.clear();
        auto socket = OpenHub();
        Send(*socket, violation + Rs);
        auto close = ReceiveObject(*socket);
        EXPECT_EQ(close.at("type"), 7);
        EXPECT_TRUE(close.at("error").is_string());
        EXPECT_FALSE(close.contains("allowReconnect"));
        EXPECT_EQ(server.ProtocolErrors().size(), 1u);
    }
}

TEST_F(FakeServerTest, KnownMethodsWithTheWrongArgumentCountFailAndTheConnectionStays) {
    auto& server = Start();
    auto socket = OpenHub();
    Send(*socket, std::string(R"({"type":1,"invocationId":"1","target":"DaemonConnect","arguments":[{},{}]})") + Rs);
    auto failed = ReceiveObject(*socket);
    EXPECT_EQ(failed.at("error"),
              "Failed to invoke 'DaemonConnect' due to an error on the server. InvalidDataException: "
              "Invocation provides 2 argument(s) but target expects 1.");
    Send(*socket, std::string(R"({"type":1,"invocationId":"2","target":"Echo","arguments":[1,2,3]})") + Rs);
    EXPECT_EQ(ReceiveObject(*socket).at("invocationId"), "2");
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"DaemonConnect with 2 argument(s)"});
}

TEST_F(FakeServerTest, HandshakeFaultsAnswerWithTheErrorOrNotAtAll) {
    auto& server = Start();
    server.FailHandshakes(1, "go away");
    auto socket = OpenSocket(Negotiate());
    Send(*socket, std::string(R"({"protocol":"json","version":1})") + Rs);
    EXPECT_EQ(Receive(*socket), R"({"error":"go away"})");
    EXPECT_EQ(Receive(*socket), "<closed>");

    pending_.clear();
    socket = OpenSocket(Negotiate());
    Send(*socket, std::string(R"({"protocol":"messagepack","version":1})") + Rs);
    EXPECT_NE(Receive(*socket).find("error"), std::string::npos);

    server.IgnoreHandshakes(1);
    pending_.clear();
    socket = OpenSocket(Negotiate());
    Send(*socket, std::string(R"({"protocol":"json","version":1})") + Rs);
    Send(*socket, std::string(R"({"type":1,"invocationId":"1","target":"DaemonPing","arguments":[]})") + Rs);
    // Nothing comes back: a server call after the ignored handshake is not delivered either.
    EXPECT_THROW(server.Invoke("FindRepoForRemote", {"{}"}, 100ms), std::runtime_error);
    EXPECT_FALSE(server.WaitForCall("DaemonPing", 1, 50ms));
}

TEST_F(FakeServerTest, ServerCallsReachTheNewestConnectionAndTakeItsCompletion) {
    auto& server = Start();
    EXPECT_THROW(server.Invoke("FindRepoForRemote", {"{}"}), std::runtime_error);
    auto older = OpenHub();
    auto newer = OpenHub();
    EXPECT_EQ(server.Send("LaunchAgent", {R"({"agent_id":"a1"})"}), 2u);
    auto launch = ReceiveObject(*newer);
    EXPECT_EQ(launch.at("target"), "LaunchAgent");
    EXPECT_FALSE(launch.contains("invocationId"));

    auto answer =
        std::async(std::launch::async, [&] { return server.Invoke("FindRepoForRemote", {R"({"remote_url":"x"})"}); });
    auto call = ReceiveObject(*newer);
    ASSERT_EQ(call.at("target"), "FindRepoForRemote");
    auto id = std::string(call.at("invocationId").as_string());
    Send(*newer, R"({"type":3,"invocationId":")" + id + R"(","result":["/work/repo"]})" + Rs);
    auto completion = answer.get();
    EXPECT_EQ(completion.ResultJson, R"(["/work/repo"])");
    EXPECT_FALSE(completion.Error);

    auto lost = std::async(std::launch::async, [&] { return server.Invoke("PrepareEval", {"{}"}); });
    ReceiveObject(*newer);
    newer->Abort();
    EXPECT_THROW(lost.get(), std::runtime_error);
}

TEST_F(FakeServerTest, CloseAndDropReachEveryOpenConnection) {
    auto& server = Start();
    auto socket = OpenHub();
    EXPECT_EQ(server.CloseConnections("restarting", true), 1u);
    auto close = ReceiveObject(*socket);
    EXPECT_EQ(json::serialize(close), R"({"type":7,"error":"restarting","allowReconnect":true})");
    EXPECT_EQ(Receive(*socket), "<closed>");
    EXPECT_TRUE(server.WaitForNoOpenConnection());

    pending_.clear();
    socket = OpenHub();
    EXPECT_EQ(server.CloseConnections(std::nullopt, false), 1u);
    EXPECT_EQ(json::serialize(ReceiveObject(*socket)), R"({"type":7})");
    EXPECT_EQ(Receive(*socket), "<closed>");
    EXPECT_TRUE(server.WaitForNoOpenConnection());

    pending_.clear();
    socket = OpenHub();
    EXPECT_EQ(server.DropConnections(), 1u);
    bool ended = false;
    try {
        ended = Await(socket->ReceiveAsync()).Type == WebSocketMessageType::Close;
    } catch (const Platform::Http::HttpException&) {
        ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(server.WaitForNoOpenConnection());
}

TEST_F(FakeServerTest, PingsGoOutAndASilentClientIsClosed) {
    FakeTessarineServerOptions options;
    options.KeepAliveInterval = 50ms;
    options.ClientTimeout = 1s;
    auto& server = Start(options);
    auto socket = OpenHub();
    EXPECT_EQ(Receive(*socket), R"({"type":6})");
    Send(*socket, std::string(R"({"type":6})") + Rs);
    auto close = ReceiveObject(*socket);
    EXPECT_EQ(close.at("type"), 7);
    EXPECT_EQ(server.Connections().back().PingsReceived, 1u);
    EXPECT_EQ(server.ProtocolErrors().size(), 1u);
}

TEST_F(FakeServerTest, RefusedAndResetConnectionsFailTheNextAttemptsOnly) {
    auto& server = Start();
    server.RefuseConnections(2, 503);
    auto url = server.HubUrl() + "/negotiate?negotiateVersion=1";
    EXPECT_EQ(Post(url, "").StatusCode, 503);
    EXPECT_EQ(Post(url, "").StatusCode, 503);
    EXPECT_EQ(Post(url, "").StatusCode, 200);

    server.QueueNegotiateAnswer(
        RestAnswer::Of(200, R"({"url":"http://127.0.0.1:1/hubs/sessions","accessToken":"t2"})"));
    EXPECT_NE(Post(url, "").Body.find("accessToken"), std::string::npos);

    HttpClient fresh(pool_.get_executor(), Platform::Async::SystemClock::Instance());
    server.ResetConnections(1);
    EXPECT_THROW(Await(fresh.GetAsync(server.BaseUrl() + "/auth/config")), Platform::Http::HttpRequestException);
    EXPECT_EQ(Await(fresh.GetAsync(server.BaseUrl() + "/auth/config")).StatusCode, 200);
}

TEST_F(FakeServerTest, RestEndpointsRecordRequestsAndAnswerFromScripts) {
    struct Case {
        std::string Method;
        std::string Path;
        RestEndpoint Endpoint;
        std::string Id;
        int DefaultStatus;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/agent-runs/a1/events", RestEndpoint::AgentRunEvents, "a1", 200},
        {"GET", "/api/attachments/f%201", RestEndpoint::Attachment, "f%201", 404},
        {"GET", "/api/sessions/s1/eval-context?chain=true", RestEndpoint::EvalContext, "s1", 404},
        {"POST", "/api/sessions/s1/evals", RestEndpoint::Evals, "s1", 200},
        {"POST", "/api/sessions/s1/judge-facts", RestEndpoint::JudgeFacts, "s1", 200},
        {"GET", "/auth/config", RestEndpoint::AuthConfig, "", 200},
        {"POST", "/auth/refresh", RestEndpoint::AuthRefresh, "", 200},
        {"GET", "/api/unknown", RestEndpoint::Other, "", 404},
        {"GET", "/api/agent-runs/a1/events", RestEndpoint::AgentRunEvents, "a1", 405},
    };
    auto& server = Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        server.ClearRecords();
        auto send = [&] {
            HttpRequest request{c.Method, server.BaseUrl() + c.Path, {}, std::nullopt};
            request.Headers.Set("Authorization", "Bearer rest-token");
            if (c.Method == "POST") {
                request.Content = HttpContent::Json(R"({"event_type":"x"})");
            }
            return Await(http_.SendAsync(request));
        };
        EXPECT_EQ(send().StatusCode, c.DefaultStatus);
        auto records = server.RestRequests();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Endpoint, c.Endpoint);
        EXPECT_EQ(records[0].Id, c.Id);
        EXPECT_EQ(records[0].Headers.TryGet("Authorization"), "Bearer rest-token");
        EXPECT_EQ(records[0].Body, c.Method == "POST" ? R"({"event_type":"x"})" : "");
        if (c.Endpoint == RestEndpoint::Other || c.DefaultStatus == 405) {
            continue;
        }
        server.QueueRestAnswer(c.Endpoint, RestAnswer::Of(500, "once"));
        server.SetRestAnswer(c.Endpoint, RestAnswer::Of(201, "standing"));
        auto once = send();
        EXPECT_EQ(once.StatusCode, 500);
        EXPECT_EQ(once.Body, "once");
        EXPECT_EQ(send().StatusCode, 201);
    }
    server.SetAttachment("pic", "\x89PNG", "image/png");
    auto picture = Get(server.BaseUrl() + "/api/attachments/pic");
    EXPECT_EQ(picture.StatusCode, 200);
    EXPECT_EQ(picture.Body, "\x89PNG");
    EXPECT_EQ(picture.Headers.TryGet("Content-Type"), "image/png");
}

TEST_F(FakeServerTest, AnAnswerForOneIdComesAfterTheQueueAndBeforeTheStandingAnswer) {
    auto& server = Start();
    const auto url = [&](const std::string& id) { return server.BaseUrl() + "/api/sessions/" + id + "/eval-context"; };
    server.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, "standing"));
    server.SetRestAnswerFor(RestEndpoint::EvalContext, "s1", RestAnswer::Of(200, "for s1"));
    server.QueueRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(503, "queued"));
    EXPECT_EQ(Get(url("s1")).Body, "queued");
    EXPECT_EQ(Get(url("s1")).Body, "for s1");
    EXPECT_EQ(Get(url("s2")).Body, "standing");
    // The same id on another endpoint keeps that endpoint's answer.
    EXPECT_EQ(Get(server.BaseUrl() + "/api/attachments/s1").StatusCode, 404);
}

TEST_F(FakeServerTest, TlsServesRestAndTheHubWithTheTestAuthority) {
    Support::TestCertificateAuthority ca;
    ca.TrustInThisProcess();
    FakeTessarineServerOptions options;
    options.Tls = TlsFiles{ca.ServerCertificateFile(), ca.ServerKeyFile()};
    auto& server = Start(options);
    ASSERT_EQ(server.BaseUrl().substr(0, 8), "https://");
    HttpClient tlsClient(pool_.get_executor(), Platform::Async::SystemClock::Instance());
    EXPECT_EQ(Await(tlsClient.GetAsync(server.BaseUrl() + "/auth/config")).Body, R"({"provider":"None"})");
    auto negotiated =
        Await(tlsClient.PostAsync(server.HubUrl() + "/negotiate?negotiateVersion=1", HttpContent::Json("")));
    auto token = std::string(json::parse(negotiated.Body).at("connectionToken").as_string());
    WebSocketClient socket(pool_.get_executor(), Platform::Async::SystemClock::Instance());
    Await(socket.ConnectAsync("wss" + server.HubUrl().substr(5) + "?id=" + token));
    Send(socket, std::string(R"({"protocol":"json","version":1})") + Rs);
    EXPECT_EQ(Receive(socket), "{}");
    EXPECT_TRUE(server.WaitForHandshakes(1));
}

TEST(HubScenarioList, MatchesTheConformanceScript) {
    std::ifstream file(VELMORANT_CONFORMANCE_SCRIPT);
    ASSERT_TRUE(file) << VELMORANT_CONFORMANCE_SCRIPT;
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> scripted;
    auto script = text.str();
    std::regex entry(R"re(scenario\("([a-z-]+)")re");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), entry); it != std::sregex_iterator(); ++it) {
        scripted.push_back((*it)[1]);
    }
    std::vector<std::string> listed;
    for (const auto& s : HubScenarios) {
        listed.emplace_back(s.Name);
    }
    EXPECT_EQ(scripted, listed);
}

}  // namespace
}  // namespace Velmorant::Tests::FakeServer
