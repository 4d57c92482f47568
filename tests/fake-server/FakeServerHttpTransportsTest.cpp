// Tests of the fake server's plain-HTTP hub transports (Server-Sent Events, Long Polling) and of
// what negotiate offers, spoken to with raw HTTP/1.1 requests over loopback sockets: the bytes a
// client's requests and the fake's answers carry, the refusals, the faults.
#include "fake-server/FakeTessarineServer.hpp"
#include "support/Await.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/http/WebSocketClient.hpp"
#include "support/Stopwatch.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <thread>

namespace Velmorant::Tests::FakeServer {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

constexpr char Rs = '\x1e';
const std::string Handshake = std::string(R"({"protocol":"json","version":1})") + Rs;

std::string Invocation(const std::string& id, const std::string& target, const std::string& arguments = "") {
    return R"({"type":1,"invocationId":")" + id + R"(","target":")" + target + R"(","arguments":[)" + arguments + "]}" +
           Rs;
}

// A blocking loopback connection whose reads give up instead of hanging a broken test.
tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

struct RawAnswer {
    int Status = 0;
    std::string Body;
    http::fields Headers;
};

http::request<http::string_body> RequestOf(http::verb verb, const std::string& target, std::string body,
                                           const std::optional<std::string>& bearer) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (bearer) {
        request.set(http::field::authorization, "Bearer " + *bearer);
    }
    if (verb == http::verb::post) {
        request.set(http::field::content_type, "text/plain;charset=UTF-8");
        request.body() = std::move(body);
    }
    request.prepare_payload();
    return request;
}

constexpr int ConnectionReset = -1;

// One request on a connection already open, as a client's request looks on the wire; the status
// is ConnectionReset when the connection failed before a whole answer came.
template <class Stream>
RawAnswer ExchangeOver(Stream& stream, http::verb verb, const std::string& target, std::string body,
                       const std::optional<std::string>& bearer) {
    http::write(stream, RequestOf(verb, target, std::move(body), bearer));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code error;
    http::read(stream, buffer, response, error);
    if (error) {
        return {ConnectionReset, error.message(), {}};
    }
    return {static_cast<int>(response.result_int()), response.body(), response.base()};
}

// The same on a connection of its own.
RawAnswer Exchange(std::uint16_t port, http::verb verb, const std::string& target, std::string body = {},
                   std::optional<std::string> bearer = std::nullopt) {
    asio::io_context io;
    auto socket = Connect(io, port);
    return ExchangeOver(socket, verb, target, std::move(body), bearer);
}

// The client's side of an event stream: the GET, then its events as they arrive.
template <class Stream>
class BasicEventStream {
public:
    BasicEventStream(Stream stream, const std::string& target, const std::optional<std::string>& bearer)
        : socket_(std::move(stream)) {
        auto request = RequestOf(http::verb::get, target, {}, bearer);
        request.set(http::field::accept, "text/event-stream");
        http::write(socket_, request);
        parser_.body_limit(boost::none);
        http::read_header(socket_, buffer_, parser_);
    }

    [[nodiscard]] int Status() const { return static_cast<int>(parser_.get().result_int()); }
    [[nodiscard]] const http::fields& Headers() const { return parser_.get().base(); }
    [[nodiscard]] const std::string& RawBody() const { return parser_.get().body(); }

    // The data of the next event (its lines joined with "\n"); "<ended>" once the stream ended,
    // "<reset>" when the connection was reset or failed.
    std::string NextEvent() {
        for (;;) {
            auto& body = parser_.get().body();
            if (auto end = body.find("\r\n\r\n", scanned_); end != std::string::npos) {
                auto block = body.substr(scanned_, end - scanned_);
                scanned_ = end + 4;
                std::string data;
                bool any = false;
                for (std::size_t at = 0; at <= block.size();) {
                    auto eol = std::min(block.find("\r\n", at), block.size());
                    auto line = block.substr(at, eol - at);
                    at = eol + 2;
                    if (line.starts_with("data: ")) {
                        data += (any ? "\n" : "") + line.substr(6);
                        any = true;
                    }
                }
                if (any) {
                    return data;
                }
                continue;  // a comment
            }
            if (parser_.is_done()) {
                return "<ended>";
            }
            beast::error_code error;
            http::read_some(socket_, buffer_, parser_, error);
            if (error == http::error::end_of_stream || error == asio::error::eof) {
                return parser_.is_done() ? "<ended>" : "<reset>";
            }
            if (error) {
                return "<reset>";
            }
        }
    }

    // The next hub message other than a ping; events split on the record separator.
    std::string NextMessage() {
        for (;;) {
            while (pending_.find(Rs) == std::string::npos) {
                auto event = NextEvent();
                if (event.starts_with("<")) {
                    return event;
                }
                pending_ += event;
            }
            auto end = pending_.find(Rs);
            auto text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (text != R"({"type":6})") {
                return text;
            }
        }
    }

    void Leave() {
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).close(ignored);
    }

private:
    Stream socket_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    std::size_t scanned_ = 0;
    std::string pending_;
};

struct OwnContext {
    asio::io_context io;
};

// An event stream on a plain loopback connection of its own.
class EventStream : private OwnContext, public BasicEventStream<tcp::socket> {
public:
    EventStream(std::uint16_t port, const std::string& target, std::optional<std::string> bearer = std::nullopt)
        : BasicEventStream(Connect(io, port), target, bearer) {}
};

class FakeServerHttpTransportsTest : public ::testing::Test {
protected:
    FakeTessarineServer& Start(FakeTessarineServerOptions options = {}) {
        server_.emplace(pool_.get_executor(), std::move(options));
        server_->Start();
        return *server_;
    }

    [[nodiscard]] std::uint16_t Port() const { return server_->Port(); }

    json::object Negotiate(int version = 1, std::optional<std::string> bearer = std::nullopt) {
        auto answer =
            Exchange(Port(), http::verb::post,
                     std::string("/hubs/sessions/negotiate") + (version ? "?negotiateVersion=1" : ""), "", bearer);
        EXPECT_EQ(answer.Status, 200) << answer.Body;
        return json::parse(answer.Body).as_object();
    }

    // The `id` of a fresh negotiation's transport requests.
    std::string NegotiatedId(std::optional<std::string> bearer = std::nullopt) {
        return std::string(Negotiate(1, std::move(bearer)).at("connectionToken").as_string());
    }

    static std::string Target(const std::string& id) { return "/hubs/sessions?id=" + id; }

    RawAnswer PostTo(const std::string& id, std::string body, std::optional<std::string> bearer = std::nullopt) {
        return Exchange(Port(), http::verb::post, Target(id), std::move(body), std::move(bearer));
    }

    // An event stream past its handshake.
    std::unique_ptr<EventStream> OpenEventStream(std::string& id, std::optional<std::string> bearer = std::nullopt) {
        id = NegotiatedId(bearer);
        auto stream = std::make_unique<EventStream>(Port(), Target(id), bearer);
        EXPECT_EQ(stream->Status(), 200);
        EXPECT_EQ(PostTo(id, Handshake, bearer).Status, 200);
        EXPECT_EQ(stream->NextMessage(), "{}");
        return stream;
    }

    asio::thread_pool pool_{3};
    std::optional<FakeTessarineServer> server_;  // destroyed before the pool
};

TEST_F(FakeServerHttpTransportsTest, NegotiateOffersTheConfiguredTransportsInOrder) {
    auto& server = Start();
    auto names = [](const json::object& negotiated) {
        std::vector<std::string> out;
        for (const auto& t : negotiated.at("availableTransports").as_array()) {
            out.emplace_back(t.as_object().at("transport").as_string());
        }
        return out;
    };
    auto offered = Negotiate();
    EXPECT_EQ(names(offered), (std::vector<std::string>{"WebSockets", "ServerSentEvents", "LongPolling"}));
    for (const auto& t : offered.at("availableTransports").as_array()) {
        // An event stream is text only; every transport carries the text format the hub speaks.
        const auto& transport = t.as_object();
        auto formats = json::serialize(transport.at("transferFormats"));
        EXPECT_EQ(formats, transport.at("transport") == "ServerSentEvents" ? R"(["Text"])" : R"(["Text","Binary"])");
    }
    server.SetTransports({HubTransport::LongPolling, HubTransport::ServerSentEvents});
    EXPECT_EQ(names(Negotiate()), (std::vector<std::string>{"LongPolling", "ServerSentEvents"}));
    server.SetTransports({});
    EXPECT_TRUE(names(Negotiate(0)).empty());

    for (auto t : {HubTransport::WebSockets, HubTransport::ServerSentEvents, HubTransport::LongPolling}) {
        EXPECT_EQ(HubTransportNamed(HubTransportName(t)), t);
    }
    EXPECT_FALSE(HubTransportNamed("websockets"));
}

TEST_F(FakeServerHttpTransportsTest, EventStreamCarriesFramesAsEventsAndSendsAreCutAnywhere) {
    FakeTessarineServerOptions options;
    options.KeepAliveInterval = 50ms;
    auto& server = Start(options);
    auto id = NegotiatedId("sse-token");
    EventStream stream(Port(), Target(id), "sse-token");
    ASSERT_EQ(stream.Status(), 200);
    EXPECT_EQ(stream.Headers()[http::field::content_type], "text/event-stream");
    EXPECT_EQ(stream.Headers()[http::field::cache_control], "no-cache");

    // The handshake and an invocation joined in one send; a second invocation cut in three sends,
    // one cut inside the record separator's neighbourhood.
    EXPECT_EQ(PostTo(id, Handshake + Invocation("1", "DaemonPing")).Status, 200);
    auto second = Invocation("2", "AgentUnregistered", R"({"agent_id":"a1"})");
    EXPECT_EQ(PostTo(id, second.substr(0, 10)).Status, 200);
    EXPECT_EQ(PostTo(id, second.substr(10, second.size() - 11)).Status, 200);
    EXPECT_EQ(PostTo(id, second.substr(second.size() - 1)).Status, 200);
    EXPECT_EQ(stream.NextMessage(), "{}");
    EXPECT_EQ(stream.NextMessage(), R"({"type":3,"invocationId":"1","result":true})");
    EXPECT_EQ(stream.NextMessage(), R"({"type":3,"invocationId":"2","result":null})");
    auto call = server.WaitForCall("AgentUnregistered");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->Arguments, std::vector<std::string>{R"({"agent_id":"a1"})"});

    // Each frame is one event of its own, pings included; the body opened with a comment.
    EXPECT_EQ(stream.NextEvent(), std::string(R"({"type":6})") + Rs);
    EXPECT_EQ(server.Send("LaunchAgent", {R"({"agent_id":"a2"})"}), 1u);
    EXPECT_EQ(stream.NextMessage(), R"({"type":1,"target":"LaunchAgent","arguments":[{"agent_id":"a2"}]})");
    EXPECT_TRUE(stream.RawBody().starts_with(":\r\ndata: {}\x1e\r\n\r\n")) << stream.RawBody().substr(0, 40);

    auto records = server.Connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Transport, HubTransport::ServerSentEvents);
    EXPECT_EQ(records[0].BearerToken, "sse-token");
    EXPECT_EQ(records[0].NegotiateBearerToken, "sse-token");
    EXPECT_TRUE(records[0].HandshakeDone);
    EXPECT_TRUE(server.ProtocolErrors().empty());
}

TEST_F(FakeServerHttpTransportsTest, ServerCallsAndCompletionsTravelOverTheEventStream) {
    auto& server = Start();
    std::string id;
    auto stream = OpenEventStream(id);
    auto answer =
        std::async(std::launch::async, [&] { return server.Invoke("FindRepoForRemote", {R"({"remote_url":"x"})"}); });
    auto call = json::parse(stream->NextMessage()).as_object();
    ASSERT_EQ(call.at("target"), "FindRepoForRemote");
    EXPECT_EQ(PostTo(id, R"({"type":3,"invocationId":")" + std::string(call.at("invocationId").as_string()) +
                             R"(","result":["/work/repo"]})" + Rs)
                  .Status,
              200);
    EXPECT_EQ(answer.get().ResultJson, R"(["/work/repo"])");
}

TEST_F(FakeServerHttpTransportsTest, EventStreamStartsAreRefusedAsTheRulesSay) {
    struct Case {
        std::string Name;
        std::function<std::string(FakeTessarineServer&)> Prepare;  // returns the id to start with
        std::optional<std::string> Bearer;
        int Status;
        bool ProtocolError;
    };
    const std::vector<Case> cases = {
        {"an id never negotiated", [](FakeTessarineServer&) { return std::string("never-negotiated"); }, std::nullopt,
         404, true},
        {"a wrong token",
         [&](FakeTessarineServer& s) {
             s.RequireToken("good");
             return NegotiatedId("good");
         },
         "bad", 401, false},
        {"a refusal of the test",
         [&](FakeTessarineServer& s) {
             s.RefuseEventStreams(1, 503);
             return NegotiatedId();
         },
         std::nullopt, 503, false},
        {"a transport negotiate did not offer",
         [&](FakeTessarineServer& s) {
             s.SetTransports({HubTransport::WebSockets});
             return NegotiatedId();
         },
         std::nullopt, 404, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto& server = Start();
        auto id = c.Prepare(server);
        EventStream refused(Port(), Target(id), c.Bearer);
        EXPECT_EQ(refused.Status(), c.Status);
        EXPECT_EQ(server.ProtocolErrors().size(), c.ProtocolError ? 1u : 0u);
        // Whatever refused it, the id is spent: a client must negotiate again.
        server.RequireToken(std::nullopt);
        server.SetTransports({HubTransport::WebSockets, HubTransport::ServerSentEvents, HubTransport::LongPolling});
        EventStream again(Port(), Target(id));
        EXPECT_EQ(again.Status(), 404);
        EXPECT_EQ(server.OpenConnectionCount(), 0u);
        server_.reset();
    }
}

TEST_F(FakeServerHttpTransportsTest, SendsNeedTheStreamsIdTheTokenAndOneAtATime) {
    auto& server = Start();
    server.RequireToken("good");
    std::string id;
    auto stream = OpenEventStream(id, "good");
    EXPECT_EQ(PostTo("unknown", Invocation("1", "DaemonPing"), "good").Status, 404);
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing"), "bad").Status, 401);
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing")).Status, 401);
    EXPECT_EQ(Exchange(Port(), http::verb::put, Target(id), "", "good").Status, 405);
    EXPECT_TRUE(server.Calls().empty());
    // A second stream on the same id is a spent id.
    EventStream second(Port(), Target(id), "good");
    EXPECT_EQ(second.Status(), 404);
    server.ClearRecords();

    // While the server reads nothing, the send in flight is held and a second one is refused;
    // neither ends the connection.
    // Both carry the same message: whichever reaches the fake first is the one held.
    server.PauseReading(true);
    auto held = std::async(std::launch::async, [&] { return PostTo(id, Invocation("2", "DaemonPing"), "good"); });
    ASSERT_FALSE(server.WaitForCall("DaemonPing", 1, 200ms));
    auto conflict = PostTo(id, Invocation("2", "DaemonPing"), "good");
    EXPECT_EQ(conflict.Status, 409);
    server.PauseReading(false);
    EXPECT_EQ(held.get().Status, 200);
    EXPECT_EQ(json::parse(stream->NextMessage()).as_object().at("invocationId"), "2");
    EXPECT_EQ(PostTo(id, Invocation("4", "DaemonPing"), "good").Status, 200);
    EXPECT_EQ(json::parse(stream->NextMessage()).as_object().at("invocationId"), "4");
    EXPECT_EQ(server.CallsNamed("DaemonPing").size(), 2u);
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"a send POST while another one was in flight"});
}

TEST_F(FakeServerHttpTransportsTest, EventStreamEndsByCloseDropOrTheClientLeaving) {
    auto& server = Start();
    std::string id;
    auto stream = OpenEventStream(id);
    EXPECT_EQ(server.CloseConnections("restarting", true), 1u);
    EXPECT_EQ(stream->NextMessage(), R"({"type":7,"error":"restarting","allowReconnect":true})");
    EXPECT_EQ(stream->NextEvent(), "<ended>");
    EXPECT_TRUE(server.WaitForNoOpenConnection());
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing")).Status, 404);

    stream = OpenEventStream(id);
    EXPECT_EQ(server.DropConnections(), 1u);
    EXPECT_EQ(stream->NextEvent(), "<reset>");
    EXPECT_TRUE(server.WaitForNoOpenConnection());
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing")).Status, 404);

    stream = OpenEventStream(id);
    auto lost = std::async(std::launch::async, [&] { return server.Invoke("PrepareEval", {"{}"}); });
    stream->NextMessage();
    stream->Leave();
    EXPECT_THROW(lost.get(), std::runtime_error);
    EXPECT_TRUE(server.WaitForNoOpenConnection());
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing")).Status, 404);
}

TEST_F(FakeServerHttpTransportsTest, FaultsOfTheHubApplyOverTheEventStream) {
    FakeTessarineServerOptions options;
    options.ClientTimeout = 300ms;
    auto& server = Start(options);
    server.FailHandshakes(1, "go away");
    auto id = NegotiatedId();
    EventStream failed(Port(), Target(id));
    EXPECT_EQ(PostTo(id, Handshake).Status, 200);
    EXPECT_EQ(failed.NextMessage(), R"({"error":"go away"})");
    EXPECT_EQ(failed.NextEvent(), "<ended>");

    // Silence for the client time-out closes it with an error, as over a WebSocket.
    auto stream = OpenEventStream(id);
    auto close = json::parse(stream->NextMessage()).as_object();
    EXPECT_EQ(close.at("type"), 7);
    EXPECT_TRUE(close.at("error").is_string());
    EXPECT_EQ(stream->NextEvent(), "<ended>");
}

TEST_F(FakeServerHttpTransportsTest, RefusedUpgradesAnswerTheStatusAndSpendTheToken) {
    auto& server = Start();
    server.RefuseUpgrades(1, 403);
    auto token = NegotiatedId();
    auto upgrade = [&](const std::string& id) {
        Platform::Http::WebSocketClient socket(pool_.get_executor(), Platform::Async::SystemClock::Instance());
        auto url = "ws" + server.HubUrl().substr(4) + "?id=" + id;
        try {
            Velmorant::Tests::Support::Await(socket.ConnectAsync(url), pool_);
            return 101;
        } catch (const Platform::Http::HttpStatusException& e) {
            return e.StatusCode;
        }
    };
    EXPECT_EQ(upgrade(token), 403);
    EXPECT_EQ(upgrade(token), 404);
    EXPECT_EQ(upgrade(NegotiatedId()), 101);
}

TEST_F(FakeServerHttpTransportsTest, BothHttpTransportsRunOverTls) {
    Support::TestCertificateAuthority ca;
    FakeTessarineServerOptions options;
    options.Tls = TlsFiles{ca.ServerCertificateFile(), ca.ServerKeyFile()};
    options.LongPollTimeout = 5s;
    auto& server = Start(options);
    asio::io_context io;
    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.load_verify_file(ca.CaFile());
    trust.set_verify_mode(asio::ssl::verify_peer);
    auto open = [&] {
        asio::ssl::stream<tcp::socket> stream(Connect(io, Port()), trust);
        stream.handshake(asio::ssl::stream_base::client);
        return stream;
    };
    auto exchange = [&](http::verb verb, const std::string& target, std::string body = {}) {
        auto stream = open();
        return ExchangeOver(stream, verb, target, std::move(body), std::nullopt);
    };
    auto negotiate = [&] {
        auto answer = exchange(http::verb::post, "/hubs/sessions/negotiate?negotiateVersion=1");
        return std::string(json::parse(answer.Body).at("connectionToken").as_string());
    };

    auto streamId = negotiate();
    BasicEventStream<asio::ssl::stream<tcp::socket>> stream(open(), Target(streamId), std::nullopt);
    ASSERT_EQ(stream.Status(), 200);
    EXPECT_EQ(exchange(http::verb::post, Target(streamId), Handshake).Status, 200);
    EXPECT_EQ(stream.NextMessage(), "{}");

    auto pollId = negotiate();
    EXPECT_EQ(exchange(http::verb::get, Target(pollId)).Status, 200);
    EXPECT_EQ(exchange(http::verb::post, Target(pollId), Handshake).Status, 200);
    EXPECT_EQ(exchange(http::verb::get, Target(pollId)).Body, std::string("{}") + Rs);
    auto held = std::async(std::launch::async, [&] {
        asio::io_context own;
        asio::ssl::stream<tcp::socket> poll(Connect(own, Port()), trust);
        poll.handshake(asio::ssl::stream_base::client);
        return ExchangeOver(poll, http::verb::get, Target(pollId), {}, std::nullopt);
    });
    ASSERT_EQ(held.wait_for(150ms), std::future_status::timeout);

    EXPECT_EQ(server.CloseConnections("bye", false), 2u);
    EXPECT_EQ(stream.NextMessage(), R"({"type":7,"error":"bye"})");
    EXPECT_EQ(stream.NextEvent(), "<ended>");
    EXPECT_EQ(held.get().Body, std::string(R"({"type":7,"error":"bye"})") + Rs);
    EXPECT_EQ(exchange(http::verb::get, Target(pollId)).Status, 204);
    EXPECT_TRUE(server.WaitForNoOpenConnection());
}

// --- Long Polling.

class FakeServerLongPollingTest : public FakeServerHttpTransportsTest {
protected:
    FakeTessarineServer& StartPolling(std::chrono::milliseconds pollTimeout,
                                      std::chrono::milliseconds clientTimeout = 30s) {
        FakeTessarineServerOptions options;
        options.LongPollTimeout = pollTimeout;
        options.ClientTimeout = clientTimeout;
        options.KeepAliveInterval = 1h;
        return Start(options);
    }

    RawAnswer Poll(const std::string& id, std::optional<std::string> bearer = std::nullopt) {
        return Exchange(Port(), http::verb::get, Target(id) + "&_=1", {}, std::move(bearer));
    }

    std::future<RawAnswer> PollLater(const std::string& id) {
        return std::async(std::launch::async, [this, id] { return Poll(id); });
    }

    // Started (the first poll answered) and past the handshake.
    std::string OpenPolling(std::optional<std::string> bearer = std::nullopt) {
        auto id = NegotiatedId(bearer);
        auto first = Poll(id, bearer);
        EXPECT_EQ(first.Status, 200);
        EXPECT_EQ(first.Body, "");
        EXPECT_EQ(PostTo(id, Handshake, bearer).Status, 200);
        EXPECT_EQ(Poll(id, bearer).Body, std::string("{}") + Rs);
        return id;
    }

    // A poll held by the fake now: its answer is still to come.
    std::future<RawAnswer> HeldPoll(const std::string& id) {
        auto held = PollLater(id);
        EXPECT_EQ(held.wait_for(150ms), std::future_status::timeout);
        return held;
    }
};

TEST_F(FakeServerLongPollingTest, TheFirstPollIsAnsweredAtOnceAndLaterOnesWaitForFrames) {
    // A poll time-out far beyond a loaded machine's delays, so "at once" and "held" cannot be confused.
    auto& server = StartPolling(3s);
    auto id = NegotiatedId("lp-token");
    Support::Stopwatch started;
    EXPECT_EQ(Poll(id, "lp-token").Status, 200);
    EXPECT_LT(started.Elapsed(), 2s);
    auto records = server.Connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Transport, HubTransport::LongPolling);
    EXPECT_EQ(records[0].BearerToken, "lp-token");
    EXPECT_FALSE(records[0].HandshakeDone);

    // The handshake and an invocation in one send; their answers come in one poll.
    EXPECT_EQ(PostTo(id, Handshake + Invocation("1", "DaemonPing")).Status, 200);
    auto answered = Poll(id);
    EXPECT_EQ(answered.Status, 200);
    EXPECT_EQ(answered.Body, std::string("{}") + Rs + R"({"type":3,"invocationId":"1","result":true})" + Rs);

    // An empty poll is held to the poll time-out, then answered 200 empty: poll again.
    started.Restart();
    auto empty = Poll(id);
    EXPECT_EQ(empty.Status, 200);
    EXPECT_EQ(empty.Body, "");
    EXPECT_GE(started.Elapsed(), 2500ms);

    // A frame for a held poll answers it at once.
    auto held = HeldPoll(id);
    EXPECT_EQ(server.Send("LaunchAgent", {R"({"agent_id":"a1"})"}), 1u);
    EXPECT_EQ(held.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(held.get().Body,
              std::string(R"({"type":1,"target":"LaunchAgent","arguments":[{"agent_id":"a1"}]})") + Rs);
    EXPECT_TRUE(server.Connections()[0].Open);
    EXPECT_TRUE(server.ProtocolErrors().empty());
}

TEST_F(FakeServerLongPollingTest, ServerCallsAndCompletionsTravelOverPolls) {
    auto& server = StartPolling(5s);
    auto id = OpenPolling();
    auto answer =
        std::async(std::launch::async, [&] { return server.Invoke("FindRepoForRemote", {R"({"remote_url":"x"})"}); });
    auto polled = Poll(id).Body;
    ASSERT_FALSE(polled.empty());
    auto call = json::parse(polled.substr(0, polled.find(Rs))).as_object();
    ASSERT_EQ(call.at("target"), "FindRepoForRemote");
    EXPECT_EQ(PostTo(id, R"({"type":3,"invocationId":")" + std::string(call.at("invocationId").as_string()) +
                             R"(","result":["/work/repo"]})" + Rs)
                  .Status,
              200);
    EXPECT_EQ(answer.get().ResultJson, R"(["/work/repo"])");
}

TEST_F(FakeServerLongPollingTest, ASecondPollWhileOneIsHeldIsAConflictThatEndsNothing) {
    auto& server = StartPolling(5s);
    auto id = OpenPolling();
    auto held = HeldPoll(id);
    EXPECT_EQ(Poll(id).Status, 409);
    server.Send("LaunchAgent", {"{}"});
    auto delivered = held.get();
    EXPECT_EQ(delivered.Status, 200);
    EXPECT_NE(delivered.Body.find("LaunchAgent"), std::string::npos);
    EXPECT_EQ(server.OpenConnectionCount(), 1u);
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"a poll while another one was held"});
}

TEST_F(FakeServerLongPollingTest, TheConnectionEndsAsEachWayToEndItSays) {
    struct Case {
        std::string Name;
        bool PollHeld;  // whether a poll is held when it ends
        std::function<void(FakeTessarineServer&, const std::string&)> End;
        int HeldAnswer;          // to the held poll, or to the next one
        std::vector<int> Later;  // the polls after it
    };
    const std::vector<Case> cases = {
        {"EndLongPolls during a poll", true, [](auto& s, auto&) { EXPECT_EQ(s.EndLongPolls(), 1u); }, 204, {404}},
        {"EndLongPolls between polls", false, [](auto& s, auto&) { EXPECT_EQ(s.EndLongPolls(), 1u); }, 204, {404}},
        {"the client's DELETE",
         true,
         [](auto& s, auto& id) { EXPECT_EQ(Exchange(s.Port(), http::verb::delete_, Target(id)).Status, 202); },
         204,
         {404}},
        {"the client's DELETE between polls",
         false,
         [](auto& s, auto& id) { EXPECT_EQ(Exchange(s.Port(), http::verb::delete_, Target(id)).Status, 202); },
         404,
         {}},
        {"a close message",
         true,
         [](auto& s, auto&) { EXPECT_EQ(s.CloseConnections("bye", false), 1u); },
         200,
         {204, 404}},
        {"a drop", true, [](auto& s, auto&) { EXPECT_EQ(s.DropConnections(), 1u); }, ConnectionReset, {404}},
        {"a drop between polls", false, [](auto& s, auto&) { EXPECT_EQ(s.DropConnections(), 1u); }, 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto& server = StartPolling(5s);
        auto id = OpenPolling();
        std::optional<std::future<RawAnswer>> held;
        if (c.PollHeld) {
            held = HeldPoll(id);
        }
        c.End(server, id);
        auto answer = held ? held->get() : Poll(id);
        EXPECT_EQ(answer.Status, c.HeldAnswer) << answer.Body;
        if (c.HeldAnswer == 200) {
            EXPECT_EQ(answer.Body, std::string(R"({"type":7,"error":"bye"})") + Rs);
        }
        for (auto status : c.Later) {
            EXPECT_EQ(Poll(id).Status, status);
        }
        EXPECT_TRUE(server.WaitForNoOpenConnection(1s));
        EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing")).Status, 404);
        EXPECT_EQ(server.EndLongPolls(), 0u);
        // A poll that was on its way when the connection ended breaks no rule: the client can
        // not take back a poll it sent before the end.
        EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{});
        server_.reset();
    }
}

TEST_F(FakeServerLongPollingTest, RequestsNeedTheirConnectionsIdAndTheToken) {
    auto& server = StartPolling(5s);
    server.RequireToken("good");
    EXPECT_EQ(Poll(NegotiatedId("good"), "bad").Status, 401);
    auto id = OpenPolling("good");
    EXPECT_EQ(Poll(id, "bad").Status, 401);
    EXPECT_EQ(PostTo(id, Invocation("1", "DaemonPing"), "bad").Status, 401);
    EXPECT_EQ(Exchange(Port(), http::verb::delete_, Target(id), {}, "bad").Status, 401);
    EXPECT_EQ(Exchange(Port(), http::verb::delete_, Target("unknown"), {}, "good").Status, 404);
    // An event stream's id is no long-polling connection.
    std::string streamId;
    auto stream = OpenEventStream(streamId, "good");
    EXPECT_EQ(Poll(streamId, "good").Status, 400);
    EXPECT_EQ(Exchange(Port(), http::verb::delete_, Target(streamId), {}, "good").Status, 400);
    EXPECT_EQ(server.OpenConnectionCount(), 2u);
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"a poll on the id of another transport"});

    server.ClearRecords();
    server.SetTransports({HubTransport::WebSockets});
    EXPECT_EQ(Poll(NegotiatedId("good"), "good").Status, 404);
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"a LongPolling start that negotiate did not offer"});
}

TEST_F(FakeServerLongPollingTest, AHeldPollKeepsTheConnectionAliveAndSilenceWithoutOneTimesItOut) {
    auto& server = StartPolling(600ms, 200ms);
    auto id = OpenPolling();
    // Held three times the client time-out, and the connection is still there.
    auto held = Poll(id);
    EXPECT_EQ(held.Status, 200);
    EXPECT_EQ(held.Body, "");
    EXPECT_EQ(server.OpenConnectionCount(), 1u);
    // No poll and no send for the client time-out: closed with an error, delivered by the next poll.
    std::this_thread::sleep_for(400ms);
    auto close = Poll(id);
    EXPECT_EQ(json::parse(close.Body.substr(0, close.Body.find(Rs))).as_object().at("type"), 7);
    EXPECT_EQ(Poll(id).Status, 204);
    EXPECT_EQ(server.ProtocolErrors(), std::vector<std::string>{"the client sent nothing for the client time-out"});
}

}  // namespace
}  // namespace Velmorant::Tests::FakeServer
