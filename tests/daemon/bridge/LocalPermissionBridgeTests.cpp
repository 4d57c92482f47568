// The permission bridge on a real loopback port, driven by the real curl as the agents' hooks are;
// the server's side is a scripted requester, so each case states exactly what the hub answered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/bridge/HookCurl.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/Await.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"

namespace Velmorant::Tests::Bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Cli::Core::PermissionDecision;
using Cli::Core::RawJson;
using Cli::Daemon::Services::IPermissionRequester;
using Cli::Daemon::Services::LocalPermissionBridge;
using Cli::Daemon::Services::LocalPermissionBridgeOptions;

struct SeenRequest {
    std::string SessionId;
    std::optional<std::string> ToolName;
    std::optional<std::string> ToolInput;  // raw text; none when absent
    std::optional<std::string> Suggestions;
};

// The hub's side: answers with `Answer` (which may throw or wait) and records every call.
class ScriptedRequester final : public IPermissionRequester {
public:
    using AnswerFn =
        std::function<asio::awaitable<PermissionDecision>(const SeenRequest&, Platform::Async::CancelToken)>;

    asio::awaitable<PermissionDecision> RequestPermissionAsync(Cli::Core::Text sessionId, Cli::Core::Text toolName,
                                                               RawJson toolInput, RawJson suggestions,
                                                               Platform::Async::CancelToken token) override {
        SeenRequest seen{sessionId.value_or("<none>"), toolName,
                         toolInput.HasValue() ? std::optional<std::string>(toolInput.Text()) : std::nullopt,
                         suggestions.HasValue() ? std::optional<std::string>(suggestions.Text()) : std::nullopt};
        AnswerFn answer;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
            answer = Answer;
        }
        changed_.notify_all();
        co_return co_await answer(seen, token);
    }

    std::vector<SeenRequest> Seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    }

    AnswerFn Answer = [](const SeenRequest&, Platform::Async::CancelToken) -> asio::awaitable<PermissionDecision> {
        co_return PermissionDecision{std::string("allow"), std::nullopt, std::nullopt};
    };

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SeenRequest> seen_;
};

PermissionDecision Decision(std::string behavior, std::optional<std::string> apply = std::nullopt,
                            std::optional<std::string> updated = std::nullopt) {
    PermissionDecision decision{std::move(behavior), std::nullopt, std::nullopt};
    if (apply) decision.ApplyPermissions = RawJson::Parse(*apply);
    if (updated) decision.UpdatedInput = RawJson::Parse(*updated);
    return decision;
}

constexpr auto DenyForClaude =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
constexpr auto AllowForClaude =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

class BridgeFixture : public ::testing::Test {
protected:
    BridgeFixture() { loggerFactory.AddProvider(logs); }
    ~BridgeFixture() override {
        if (bridge) Run(bridge->DisposeAsync());
    }

    // On the shared pool rather than one of the fixture's own: the server's last completion is
    // posted from a shared-pool thread that may still be inside the post when the test ends, and a
    // pool of the fixture would then be destroyed under it.
    template <class T = void>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds timeout = 20s) {
        return Velmorant::Tests::Support::Await(std::move(work), Platform::Async::SharedExecutor(), timeout);
    }

    void StartBridge(LocalPermissionBridgeOptions options = {}) {
        bridge = std::make_unique<LocalPermissionBridge>(requester,
                                                         loggerFactory.CreateLogger(LocalPermissionBridge::LogCategory),
                                                         Platform::Async::SystemClock::Instance(), std::move(options));
        Run(bridge->StartAsync({}));
        ASSERT_TRUE(bridge->BaseUrl().has_value());
    }

    std::string Url(const std::string& vendor) const {
        return *bridge->BaseUrl() + "/" + vendor + "/permission-request";
    }
    std::string Token() const { return bridge->BaseUrl()->substr(bridge->BaseUrl()->rfind('/') + 1); }
    std::string Origin() const { return bridge->BaseUrl()->substr(0, bridge->BaseUrl()->rfind('/')); }

    std::vector<Velmorant::Tests::Support::RecordedEntry> Named(std::string_view name) const {
        std::vector<Velmorant::Tests::Support::RecordedEntry> out;
        for (auto& entry : logs->Entries()) {
            if (entry.EventName == name) out.push_back(entry);
        }
        return out;
    }

    Platform::Log::LoggerFactory loggerFactory{Platform::Log::LogLevel::Debug};
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> logs =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    std::shared_ptr<ScriptedRequester> requester = std::make_shared<ScriptedRequester>();
    std::unique_ptr<LocalPermissionBridge> bridge;
    HookCurl curl;
};

TEST_F(BridgeFixture, BaseUrlIsLoopbackWithTheTokenAndNoTrailingSlash) {
    StartBridge();
    const auto base = *bridge->BaseUrl();
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    EXPECT_FALSE(base.ends_with("/"));
    EXPECT_EQ(Token().size(), 32u);
    EXPECT_EQ(Token().find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto started = Named("LogBridgeStarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Message, "Local permission bridge listening on " + Origin());
    EXPECT_EQ(started[0].EventId, 602294153);
}

struct RouteCase {
    const char* Name;
    std::string (*Path)(const std::string& token);  // after the origin
    std::vector<std::string> CurlArgs;
    int Status;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.Name; }

class BridgeRoutes : public BridgeFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(BridgeRoutes, OnlyThePostRouteOfAKnownVendorIsAnswered) {
    const auto& c = GetParam();
    StartBridge();
    const auto reply = curl.Post(Origin() + c.Path(Token()), R"({"session_id":"s-1"})", c.CurlArgs);
    EXPECT_EQ(reply.Status, c.Status);
    if (c.Status != 200) {
        EXPECT_EQ(reply.Body, "");
        EXPECT_TRUE(requester->Seen().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeRoutes,
    ::testing::Values(
        RouteCase{"claude", [](const std::string& t) { return "/" + t + "/claude/permission-request"; }, {}, 200},
        RouteCase{"codex", [](const std::string& t) { return "/" + t + "/codex/permission-request"; }, {}, 200},
        RouteCase{
            "query_ignored", [](const std::string& t) { return "/" + t + "/claude/permission-request?x=1"; }, {}, 200},
        RouteCase{
            "get", [](const std::string& t) { return "/" + t + "/claude/permission-request"; }, {"-X", "GET"}, 404},
        RouteCase{"vendor_case", [](const std::string& t) { return "/" + t + "/Claude/permission-request"; }, {}, 404},
        RouteCase{
            "unknown_vendor", [](const std::string& t) { return "/" + t + "/gemini/permission-request"; }, {}, 404},
        RouteCase{"empty_vendor", [](const std::string& t) { return "/" + t + "/permission-request"; }, {}, 404},
        RouteCase{
            "double_slash_vendor", [](const std::string& t) { return "/" + t + "//permission-request"; }, {}, 404},
        RouteCase{
            "trailing_slash", [](const std::string& t) { return "/" + t + "/claude/permission-request/"; }, {}, 404},
        RouteCase{"other_suffix", [](const std::string& t) { return "/" + t + "/claude/permission"; }, {}, 404},
        RouteCase{"other_token",
                  [](const std::string&) {
                      return std::string("/0123456789abcdef0123456789abcdef/claude/permission-request");
                  },
                  {},
                  404},
        RouteCase{"token_case",
                  [](const std::string& t) {
                      std::string upper = t;
                      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return "/" + upper + "/claude/permission-request";
                  },
                  {},
                  404},
        RouteCase{"no_token", [](const std::string&) { return std::string("/claude/permission-request"); }, {}, 404}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.Name); });

struct BodyCase {
    const char* Name;
    std::string Body;
    int Status;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.Name; }

class BridgeBodies : public BridgeFixture, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BridgeBodies, BadBodiesAreRefusedWithAnEmptyAnswer) {
    const auto& c = GetParam();
    StartBridge();
    const auto reply = curl.Post(Url("claude"), c.Body);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, "");
    EXPECT_TRUE(requester->Seen().empty());
    EXPECT_EQ(Named("LogBridgeHandlerError").size(), c.Status == 500 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeBodies,
                         ::testing::Values(BodyCase{"empty_object", "{}", 400}, BodyCase{"json_null", "null", 400},
                                           BodyCase{"not_json", "session_id=1", 400},
                                           BodyCase{"trailing_comma", R"({"session_id":"a",})", 400},
                                           BodyCase{"empty_body", "", 400},
                                           BodyCase{"null_session", R"({"session_id":null})", 400},
                                           BodyCase{"array_root", "[]", 500},
                                           BodyCase{"numeric_session", R"({"session_id":5})", 500},
                                           BodyCase{"numeric_tool_name", R"({"session_id":"a","tool_name":3})", 500}),
                         [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.Name); });

TEST_F(BridgeFixture, HookFieldsReachTheServerAsTheHookSentThem) {
    StartBridge();
    EXPECT_EQ(curl.Post(Url("claude"),
                        R"({"session_id":"ab-cd-ef","tool_name":"Bash","tool_input":{"command":"ls -la","n":1.50},)"
                        R"("permission_suggestions":[{"type":"addRules"}],"extra":true})")
                  .Status,
              200);
    EXPECT_EQ(curl.Post(Url("codex"), R"({"session_id":"","tool_input":null,"permission_suggestions":null})").Status,
              200);

    const auto seen = requester->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].SessionId, "abcdef");
    EXPECT_EQ(seen[0].ToolName, "Bash");
    EXPECT_EQ(seen[0].ToolInput, R"({"command":"ls -la","n":1.50})");
    EXPECT_EQ(seen[0].Suggestions, R"([{"type":"addRules"}])");
    EXPECT_EQ(seen[1].SessionId, "");
    EXPECT_EQ(seen[1].ToolName, std::nullopt);
    EXPECT_EQ(seen[1].ToolInput, std::nullopt);
    EXPECT_EQ(seen[1].Suggestions, std::nullopt);
}

TEST_F(BridgeFixture, EachVendorGetsItsOwnShapeOfTheDecision) {
    requester->Answer = [](const SeenRequest&, Platform::Async::CancelToken) -> asio::awaitable<PermissionDecision> {
        co_return Decision("allow", R"([ {"type": "setMode", "mode": "acceptEdits"} ])", R"({ "command" : "ls" })");
    };
    StartBridge();
    const auto claude = curl.Post(Url("claude"), R"({"session_id":"a"})");
    EXPECT_EQ(claude.Status, 200);
    // The program reads "updatedPermissions"; "applyPermissions" stays for the callers that read it.
    EXPECT_EQ(claude.Body,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
              R"("applyPermissions":[{"type":"setMode","mode":"acceptEdits"}],)"
              R"("updatedPermissions":[{"type":"setMode","mode":"acceptEdits"}],"updatedInput":{"command":"ls"}}}})");
    const auto codex = curl.Post(Url("codex"), R"({"session_id":"a"})");
    EXPECT_EQ(codex.Status, 200);
    EXPECT_EQ(codex.Body, AllowForClaude);
}

TEST_F(BridgeFixture, ADecisionWithoutBehaviorIsWrittenAsNull) {
    requester->Answer = [](const SeenRequest&, Platform::Async::CancelToken) -> asio::awaitable<PermissionDecision> {
        co_return PermissionDecision{};
    };
    StartBridge();
    EXPECT_EQ(curl.Post(Url("codex"), R"({"session_id":"a"})").Body,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":null}}})");
}

TEST_F(BridgeFixture, AFailingServerIsAnsweredWithDeny) {
    requester->Answer = [](const SeenRequest&, Platform::Async::CancelToken) -> asio::awaitable<PermissionDecision> {
        throw std::runtime_error("not connected");
        co_return PermissionDecision{};
    };
    StartBridge();
    const auto reply = curl.Post(Url("claude"), R"({"session_id":"s-1"})");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, DenyForClaude);
    const auto failed = Named("LogRequestPermissionFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Message, "RequestPermission via SignalR failed for session s1; falling back to deny");
    EXPECT_NE(failed[0].Error.find("not connected"), std::string::npos);
}

struct TransferCase {
    const char* Name;
    std::size_t BodyBytes;
    std::vector<std::string> CurlArgs;
    int Status;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.Name; }

class BridgeTransfers : public BridgeFixture, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(BridgeTransfers, LargeAndChunkedBodiesAreRead) {
    const auto& c = GetParam();
    StartBridge();
    std::string body = R"({"session_id":"s","tool_input":{"content":")";
    body += std::string(c.BodyBytes, 'x');
    body += R"("}})";
    const auto reply = curl.Post(Url("claude"), body, c.CurlArgs);
    EXPECT_EQ(reply.Status, c.Status);
    if (c.Status == 200) {
        ASSERT_EQ(requester->Seen().size(), 1u);
        EXPECT_EQ(requester->Seen()[0].ToolInput->size(), c.BodyBytes + 14);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeTransfers,
    ::testing::Values(TransferCase{"over_one_mib_with_continue", (3u << 20) / 2, {"-H", "Expect: 100-continue"}, 200},
                      TransferCase{"chunked", 200000, {"-H", "Transfer-Encoding: chunked"}, 200},
                      TransferCase{"over_the_cap", 17u << 20, {}, 413},
                      TransferCase{"chunked_over_the_cap", 17u << 20, {"-H", "Transfer-Encoding: chunked"}, 413}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.Name); });

TEST_F(BridgeFixture, ByteOrderSignaturesNameTheEncoding) {
    StartBridge();
    EXPECT_EQ(curl.Post(Url("claude"), "\xEF\xBB\xBF{\"session_id\":\"u8\"}").Status, 200);
    std::string utf16le = "\xFF\xFE";
    for (char16_t unit : std::u16string(u"{\"session_id\":\"u16\",\"tool_name\":\"\u00e9\"}")) {
        utf16le += static_cast<char>(unit & 0xFF);
        utf16le += static_cast<char>(unit >> 8);
    }
    EXPECT_EQ(curl.Post(Url("claude"), utf16le).Status, 200);
    const auto seen = requester->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].SessionId, "u8");
    EXPECT_EQ(seen[1].SessionId, "u16");
    EXPECT_EQ(seen[1].ToolName, "\xC3\xA9");
}

TEST_F(BridgeFixture, TwoRequestsInFlightGetTheirOwnDecisions) {
    // Neither is answered until both have reached the server, so they must be in flight together.
    requester->Answer = [this](const SeenRequest& seen,
                               Platform::Async::CancelToken token) -> asio::awaitable<PermissionDecision> {
        while (requester->Seen().size() < 2)
            co_await Platform::Async::DelayAsync(5ms, Platform::Async::SystemClock::Instance(), token);
        co_return Decision(seen.SessionId == "first" ? "allow" : "deny");
    };
    StartBridge();
    auto first = std::async(std::launch::async, [&] { return curl.Post(Url("claude"), R"({"session_id":"first"})"); });
    auto second =
        std::async(std::launch::async, [&] { return curl.Post(Url("claude"), R"({"session_id":"second"})"); });
    EXPECT_EQ(first.get().Body, AllowForClaude);
    EXPECT_EQ(second.get().Body, DenyForClaude);
}

TEST_F(BridgeFixture, ASlowDecisionIsWaitedForWithoutALimit) {
    requester->Answer = [](const SeenRequest&,
                           Platform::Async::CancelToken token) -> asio::awaitable<PermissionDecision> {
        co_await Platform::Async::DelayAsync(1500ms, Platform::Async::SystemClock::Instance(), token);
        co_return Decision("allow");
    };
    LocalPermissionBridgeOptions options;
    options.RequestReadTimeout = 500ms;  // the read limit must not cover the wait for the decision
    StartBridge(options);
    EXPECT_EQ(curl.Post(Url("claude"), R"({"session_id":"a"})").Body, AllowForClaude);
}

TEST_F(BridgeFixture, StoppingDoesNotWaitForADecision) {
    std::atomic<bool> sawCancel{false};
    requester->Answer = [&](const SeenRequest&,
                            Platform::Async::CancelToken token) -> asio::awaitable<PermissionDecision> {
        try {
            co_await Platform::Async::DelayAsync(1h, Platform::Async::SystemClock::Instance(), token);
        } catch (const Platform::Async::OperationCancelledException&) {
            sawCancel = true;
            throw;
        }
        co_return Decision("allow");
    };
    StartBridge();
    auto waiting = std::async(std::launch::async, [&] { return curl.Post(Url("claude"), R"({"session_id":"a"})"); });
    ASSERT_TRUE(requester->WaitForCalls(1));
    Run(bridge->StopAsync({}), 5s);
    EXPECT_TRUE(sawCancel.load());
    // The listener closes its connections on the way down: the hook sees no answer, never an "allow".
    EXPECT_NE(waiting.get().Body, AllowForClaude);
}

// Every token the bridge makes, for any bind attempt, has this shape, so a run of 32 lower-case
// hexadecimal digits anywhere in a log entry is a leaked token, whichever attempt made it.
bool HoldsATokenShapedRun(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

void ExpectNoTokenIn(const std::vector<Velmorant::Tests::Support::RecordedEntry>& entries) {
    for (const auto& entry : entries) {
        EXPECT_FALSE(HoldsATokenShapedRun(entry.Message)) << entry.EventName << ": " << entry.Message;
        EXPECT_FALSE(HoldsATokenShapedRun(entry.Error)) << entry.EventName << ": " << entry.Error;
    }
}

TEST_F(BridgeFixture, NoLogEntryNorTheErrorItCarriesHoldsAToken) {
    requester->Answer = [](const SeenRequest&, Platform::Async::CancelToken) -> asio::awaitable<PermissionDecision> {
        throw std::runtime_error("not connected");
        co_return PermissionDecision{};
    };
    StartBridge();
    // Each answer that the bridge logs with an error attached, and the refusals it does not log.
    EXPECT_EQ(curl.Post(Url("claude"), "[]").Status, 500);
    const auto denied = curl.Post(Url("codex"), R"({"session_id":"a"})");
    EXPECT_EQ(denied.Status, 200);
    EXPECT_EQ(denied.Body, DenyForClaude);
    EXPECT_EQ(curl.Post(Url("claude"), "{}").Status, 400);
    EXPECT_EQ(curl.Post(Origin() + "/" + Token() + "/other/permission-request", "{}").Status, 404);

    const auto handlerErrors = Named("LogBridgeHandlerError");
    const auto hubFailures = Named("LogRequestPermissionFailed");
    ASSERT_EQ(handlerErrors.size(), 1u);
    ASSERT_EQ(hubFailures.size(), 1u);
    EXPECT_TRUE(handlerErrors[0].HasError);
    EXPECT_FALSE(handlerErrors[0].Error.empty());
    EXPECT_NE(hubFailures[0].Error.find("not connected"), std::string::npos) << hubFailures[0].Error;
    ExpectNoTokenIn(logs->Entries());
}

// Connections to the bridge's port from a local process that has no token: half of them send
// nothing, half stop in the middle of a request's header. All are held open on one io_context of
// the test's own until the object goes.
class ConnectionsWithoutToken {
public:
    ConnectionsWithoutToken(std::uint16_t port, int count) {
        sockets_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto& socket = sockets_.emplace_back(io_);
            socket.connect({asio::ip::address_v4::loopback(), port});
            if (i % 2 == 1) {
                asio::write(
                    socket,
                    asio::buffer(std::string_view("POST /claude/permission-request HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
            }
        }
    }

    // How many the bridge has not closed.
    std::size_t StillOpen() {
        std::size_t open = 0;
        for (auto& socket : sockets_) {
            pollfd readable{socket.native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, 0) == 0) ++open;
        }
        return open;
    }

private:
    asio::io_context io_;
    std::vector<asio::ip::tcp::socket> sockets_;
};

// Far below the 30 s for which a silent connection used to keep its place, far above what a hook
// takes here on a loaded machine under sanitizers.
const std::vector<std::string> PromptAnswer{"--max-time", "15"};

std::uint16_t PortOf(const std::string& origin) {
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

TEST_F(BridgeFixture, HooksAreAnsweredPromptlyWhileConnectionsWithoutTheTokenAreHeldOpen) {
    // Every hook waits on its decision until all of them have reached the server, so the hooks
    // hold their connections at the same time as the others do.
    constexpr std::size_t Hooks = 18;
    requester->Answer = [this](const SeenRequest&,
                               Platform::Async::CancelToken token) -> asio::awaitable<PermissionDecision> {
        while (requester->Seen().size() < Hooks)
            co_await Platform::Async::DelayAsync(5ms, Platform::Async::SystemClock::Instance(), token);
        co_return Decision("allow");
    };
    StartBridge();
    ConnectionsWithoutToken held(PortOf(Origin()), 500);

    std::vector<std::future<CurlReply>> replies;
    for (std::size_t i = 0; i < Hooks; ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] {
            return curl.Post(Url(i % 2 == 0 ? "claude" : "codex"), R"({"session_id":"s"})", PromptAnswer);
        }));
    }
    for (auto& reply : replies) {
        const auto answered = reply.get();
        EXPECT_EQ(answered.Status, 200);
        EXPECT_EQ(answered.Body, AllowForClaude);
    }
    // The ones without the token keep no more than their own small number of places.
    const auto bound = LocalPermissionBridgeOptions{}.MaxConnectionsWithoutToken;
    EXPECT_TRUE(Support::WaitUntil([&] { return held.StillOpen() <= bound; }, 10s))
        << held.StillOpen() << " still open";
}

TEST_F(BridgeFixture, HooksWaitingOnADecisionAreNotLimitedInNumber) {
    // More than any connection bound a listener would pick; none is answered until all are in.
    constexpr std::size_t Hooks = 80;
    requester->Answer = [this](const SeenRequest&,
                               Platform::Async::CancelToken token) -> asio::awaitable<PermissionDecision> {
        while (requester->Seen().size() < Hooks)
            co_await Platform::Async::DelayAsync(5ms, Platform::Async::SystemClock::Instance(), token);
        co_return Decision("allow");
    };
    StartBridge();
    std::vector<std::future<CurlReply>> replies;
    for (std::size_t i = 0; i < Hooks; ++i) {
        replies.push_back(std::async(std::launch::async,
                                     [&] { return curl.Post(Url("claude"), R"({"session_id":"s"})", PromptAnswer); }));
    }
    std::size_t allowed = 0;
    for (auto& reply : replies) allowed += reply.get().Body == AllowForClaude ? 1 : 0;
    EXPECT_EQ(allowed, Hooks);
    EXPECT_EQ(requester->Seen().size(), Hooks);
}

TEST_F(BridgeFixture, AConnectionThatDoesNotShowTheTokenInTimeIsClosed) {
    LocalPermissionBridgeOptions options;
    options.HeaderReadTimeout = 200ms;
    StartBridge(options);
    ConnectionsWithoutToken held(PortOf(Origin()), 2);
    EXPECT_TRUE(Support::WaitUntil([&] { return held.StillOpen() == 0; }, 10s)) << held.StillOpen() << " still open";
    // A hook sends its header at once and is not cut off by it.
    EXPECT_EQ(curl.Post(Url("claude"), R"({"session_id":"a"})").Body, AllowForClaude);
}

// A port that stays taken: a listening socket of the test's own.
class TakenPort {
public:
    TakenPort() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

TEST_F(BridgeFixture, ATakenPortIsRetriedWithANewPortAndToken) {
    TakenPort taken;
    int reservations = 0;
    LocalPermissionBridgeOptions options;
    options.ReservePort = [&] {
        return ++reservations <= 3 ? taken.Port() : LocalPermissionBridge::ReserveFreeLoopbackPort();
    };
    StartBridge(options);
    EXPECT_EQ(reservations, 4);
    const auto retries = Named("LogBindRetry");
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(retries[i].Message.starts_with("Local permission bridge bind attempt " + std::to_string(i + 1) +
                                                   " on port " + std::to_string(taken.Port()) + " failed: "))
            << retries[i].Message;
        EXPECT_TRUE(retries[i].Message.ends_with(" — retrying"));
    }
    ExpectNoTokenIn(logs->Entries());
    EXPECT_EQ(curl.Post(Url("claude"), R"({"session_id":"a"})").Status, 200);
}

TEST_F(BridgeFixture, EightTakenPortsFailTheStartAfterSevenRetries) {
    TakenPort taken;
    LocalPermissionBridgeOptions options;
    options.ReservePort = [&] { return taken.Port(); };
    bridge = std::make_unique<LocalPermissionBridge>(requester,
                                                     loggerFactory.CreateLogger(LocalPermissionBridge::LogCategory),
                                                     Platform::Async::SystemClock::Instance(), std::move(options));
    EXPECT_THROW(Run(bridge->StartAsync({})), Platform::Http::AddressInUseException);
    EXPECT_FALSE(bridge->BaseUrl().has_value());
    const auto retries = Named("LogBindRetry");
    ASSERT_EQ(retries.size(), 7u);
    EXPECT_TRUE(retries.back().Message.starts_with("Local permission bridge bind attempt 7 "));
    EXPECT_TRUE(Named("LogBridgeStarted").empty());
}

}  // namespace
}  // namespace Velmorant::Tests::Bridge
