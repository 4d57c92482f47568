// The evaluation engine end to end against the fake server's REST routes and the fake judge first
// on PATH: preparation and its failures, plain and tools questions, facts, finalisation with the
// retrospective and the posted result.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonNode.hpp"
#include "support/Await.hpp"
#include "support/FakeJudgeEnvironment.hpp"

namespace asio = boost::asio;
using namespace Velmorant::Cli::Core;
using Eval::EvalService;
using Velmorant::Tests::FakeJudgeEnvironment;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::FakeServer::RestAnswer;
using Velmorant::Tests::FakeServer::RestEndpoint;

namespace {

const char* const TwoEntryContext =
    R"({"session_id":"canonical-1","session_chain":["canonical-1"],"trace":[)"
    R"({"kind":"user_message","timestamp":"2026-01-01T00:00:00Z","text":"fix the bug"},)"
    R"({"kind":"tool_invocation","timestamp":"2026-01-01T00:00:01Z","tool":"Bash"}],)"
    R"("compaction":{"threshold_bytes":4096,"entries":2,"tool_results_total":5,"tool_results_truncated":2,"bytes_saved":1234}})";

// Every callback as one line, in call order.
class RecordingObserver : public Eval::IEvalObserver {
public:
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> CallsWithout(const std::string& prefix) const {
        auto calls = Calls();
        std::erase_if(calls, [&](const std::string& c) { return c.starts_with(prefix); });
        return calls;
    }

    void OnInfo(const std::string& m) override { Add("Info:" + m); }
    void OnStarted(const std::string& run, const Text& model, std::int32_t n) override {
        Add("Started:" + run + "," + model.value_or("<none>") + "," + std::to_string(n));
    }
    void OnContextFetched(std::int32_t e, std::int32_t c, std::int32_t t, std::int32_t tr, std::int64_t b) override {
        Add("ContextFetched:" + std::to_string(e) + "," + std::to_string(c) + "," + std::to_string(t) + "," +
            std::to_string(tr) + "," + std::to_string(b));
    }
    void OnQuestionStarted(std::int32_t i, std::int32_t n, const Text& c, const Text& q) override {
        Add("QuestionStarted:" + std::to_string(i) + "/" + std::to_string(n) + "," + c.value_or("") + "," +
            q.value_or(""));
    }
    void OnQuestionCompleted(std::int32_t i, std::int32_t n, const EvalQuestionVerdict& v, std::int64_t in,
                             std::int64_t out) override {
        Add("QuestionCompleted:" + std::to_string(i) + "/" + std::to_string(n) + "," + v.QuestionId.value_or("") + "," +
            std::to_string(v.Score) + "," + std::to_string(in) + "," + std::to_string(out));
    }
    void OnQuestionFailed(std::int32_t i, std::int32_t n, const Text& c, const Text& q, const std::string& r) override {
        Add("QuestionFailed:" + std::to_string(i) + "/" + std::to_string(n) + "," + c.value_or("") + "," +
            q.value_or("") + "," + r);
    }
    void OnFactRetained(const Text& c, const std::string& f) override {
        Add("FactRetained:" + c.value_or("") + "," + f);
    }
    void OnRetrospectiveStarted() override { Add("RetrospectiveStarted"); }
    void OnRetrospectiveCompleted(const EvalRetrospective& r) override {
        Add("RetrospectiveCompleted:" + r.OverallSummary.value_or(""));
    }
    void OnRetrospectiveFailed(const std::string& r) override { Add("RetrospectiveFailed:" + r); }
    void OnFinished(const SessionEvalCompletedPayload& p) override {
        Add("Finished:" + std::to_string(p.OverallScore));
    }
    void OnFailed(const std::string& r) override { Add("Failed:" + r); }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

EvalQuestionDto Question(std::string category, std::string id, std::string prompt, bool tools = false) {
    EvalQuestionDto question;
    question.Category = std::move(category);
    question.Id = std::move(id);
    question.Text = std::string("t");
    question.Prompt = std::move(prompt);
    question.NeedsTools = tools;
    return question;
}

class EvalServiceRun : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override { Velmorant::Tests::Support::Await(server_.StopAsync(), pool_); }

    template <class T>
    T Await(asio::awaitable<T> work) {
        return Velmorant::Tests::Support::Await(std::move(work), pool_);
    }

    EvalService::Context Prepare(Text runId = std::string("run-1"), Text session = std::string("a/b c")) {
        std::vector<Ref<EvalQuestionDto>> questions{MakeRef(Question("safety", "q1", "p1")),
                                                    MakeRef(Question("tests", "q2", "p2")),
                                                    MakeRef(Question("safety", "q3", "p3"))};
        return Await(engine_.PrepareAsync(server_.BaseUrl(), client_, std::move(session),
                                          MakeList(std::move(questions)), true, 4096, observer_, std::string("sonnet"),
                                          std::move(runId), {}));
    }

    Ref<EvalQuestionVerdict> Ask(const EvalService::EvalContext& context, const EvalQuestionDto& question) {
        return Await(engine_.RunQuestionAsync(context, client_, server_.BaseUrl(), question, context.Model, 2, 3,
                                              observer_, {}));
    }

    FakeJudgeEnvironment judge_;
    const EvalService engine_{judge_.Paths(), Platform::Async::SystemClock::Instance()};
    asio::thread_pool pool_{4};
    FakeTessarineServer server_{pool_.get_executor()};
    Platform::Http::HttpClient client_{pool_.get_executor(), Platform::Async::SystemClock::Instance()};
    RecordingObserver observer_;
};

}  // namespace

TEST_F(EvalServiceRun, PreparesTheContextFromTheServersAnswer) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare(std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_TRUE(std::regex_match(context->EvalRunId,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(context->SessionId, "canonical-1");
    EXPECT_EQ(context->EncodedSessionId, "a%2Fb%20c");
    EXPECT_EQ(context->TraceJson, TwoEntryContext);
    EXPECT_EQ(context->Model, "sonnet");
    const std::vector<std::string> expected{
        "Started:" + context->EvalRunId + ",sonnet,3",
        "ContextFetched:2," + std::to_string(std::string(TwoEntryContext).size()) + ",5,2,1234"};
    EXPECT_EQ(observer_.Calls(), expected);
    const auto requests = server_.RestRequestsTo(RestEndpoint::EvalContext);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].Id, "a%2Fb%20c");
    EXPECT_EQ(requests[0].Query, "chain=true&threshold=4096");
}

TEST_F(EvalServiceRun, ReportsEveryUnusableContextAsAFailure) {
    struct Case {
        int status;
        std::string body;
        std::string reason;
    };
    const std::string emptyTrace =
        R"({"session_id":"s","session_chain":[],"trace":[],"compaction":{"threshold_bytes":0,"entries":0,)"
        R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";
    const Case cases[] = {
        {401, "{}", "authentication failed \u2014 run 'velmorant login' to re-authenticate"},
        {500, "oops", "failed to fetch eval context: HTTP 500"},
        {404, "", "failed to fetch eval context: HTTP 404"},
        {200, "null", "eval context response was not valid JSON"},
        {200, emptyTrace, "session has no recorded activity \u2014 nothing to evaluate"},
    };
    for (const auto& c : cases) {
        server_.QueueRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(c.status, c.body));
        RecordingObserver observer;
        const auto context =
            Await(engine_.PrepareAsync(server_.BaseUrl(), client_, std::string("s"), nullptr, false, std::nullopt,
                                       observer, std::string("m"), std::string("r"), {}));
        EXPECT_FALSE(context) << c.reason;
        EXPECT_EQ(observer.Calls(), std::vector<std::string>{"Failed:" + c.reason});
    }
}

TEST_F(EvalServiceRun, RaisesForAContextThatIsNotJsonOrLacksItsTrace) {
    const std::pair<std::string, bool> cases[] = {
        {"{not json", true},
        {R"({"session_id":"s","session_chain":[],"compaction":null})", true},
        {R"({"session_id":"s","session_chain":[],"trace":null,"compaction":null})", false},
        {R"({"session_id":"s","session_chain":[],"trace":[{"kind":"x","timestamp":"2026-01-01T00:00:00Z"}],"compaction":null})",
         false},
    };
    for (const auto& [body, jsonError] : cases) {
        server_.QueueRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, body));
        RecordingObserver observer;
        auto prepare = [&] {
            return Await(engine_.PrepareAsync(server_.BaseUrl(), client_, std::string("s"), nullptr, false,
                                              std::nullopt, observer, std::string("m"), std::string("r"), {}));
        };
        if (jsonError)
            EXPECT_THROW(prepare(), Platform::Json::JsonException) << body;
        else
            EXPECT_THROW(prepare(), Eval::InvalidEvalContextException) << body;
        EXPECT_TRUE(observer.Calls().empty()) << body;
    }
}

TEST_F(EvalServiceRun, APlainQuestionReadsTheWholeTraceAndRetainsItsFact) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    const auto verdict =
        Ask(*context, Question("safety", "q1", "Did it test? FAKE-SCORE=3 FAKE-FACT=Tests need the db;"));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->Score, 3);
    EXPECT_EQ(verdict->Verdict, "warn");
    EXPECT_EQ(verdict->Recommendation, "Ask for the tests to be run.");
    EXPECT_FALSE(verdict->ToolsUsed);

    const auto runs = judge_.Runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_NE(runs[0].Stdin.find(TwoEntryContext), std::string::npos);
    EXPECT_NE(runs[0].Stdin.find("Session id: canonical-1"), std::string::npos);
    EXPECT_NE(runs[0].Stdin.find("Eval run id: run-1"), std::string::npos);
    const auto& argv = runs[0].Argv;
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--mcp-config"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "sonnet[1m]"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), EvalService::VerdictSchema()), argv.end());

    const auto facts = server_.RestRequestsTo(RestEndpoint::JudgeFacts);
    ASSERT_EQ(facts.size(), 1U);
    EXPECT_EQ(facts[0].Id, "a%2Fb%20c");
    EXPECT_EQ(facts[0].Body, R"({"category":"safety","fact":"Tests need the db","source_eval_run_id":"run-1"})");
    EXPECT_EQ(observer_.CallsWithout("Info:").back(), "FactRetained:safety,Tests need the db");
    const auto calls = observer_.CallsWithout("Info:");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "QuestionCompleted:2/3,q1,3,100,20"), calls.end());
}

TEST_F(EvalServiceRun, AFailedFactPostStillAnswersTheVerdict) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    server_.SetRestAnswer(RestEndpoint::JudgeFacts, RestAnswer::Of(500, "{}"));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    ASSERT_TRUE(Ask(*context, Question("safety", "q1", "FAKE-SCORE=5 FAKE-FACT=x;")));
    const auto calls = observer_.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Info:failed to retain fact for category safety: HTTP 500"),
              calls.end());
    EXPECT_FALSE(calls.back().starts_with("FactRetained"));
}

TEST_F(EvalServiceRun, AToolsQuestionGetsTheJudgeToolServerAndCountsItsToolTurns) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    // The judge's answer through its schema's tool takes two of its turns: two mean no tool
    // call, four mean two.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"FAKE-TURNS=4", 2}, {"FAKE-TURNS=3", 1}, {"FAKE-TURNS=2", 0}, {"FAKE-TURNS=1", 0}, {"FAKE-TURNS=0", 0}};
    for (const auto& [marker, used] : cases) {
        const auto verdict = Ask(*context, Question("tests", "q2", marker, true));
        ASSERT_TRUE(verdict) << marker;
        EXPECT_EQ(verdict->ToolsUsed, used) << marker;
    }
    const auto run = judge_.Runs().at(0);
    EXPECT_EQ(run.Stdin.find("fix the bug"), std::string::npos) << "the tools judge got the trace";
    std::string tools;
    for (const auto& tool : EvalService::JudgeTools()) tools += (tools.empty() ? "" : ",") + tool;
    const std::vector<std::string> tail{"--max-budget-usd",
                                        "1",
                                        "--mcp-config",
                                        EvalService::BuildJudgeMcpConfig(std::string("canonical-1"), server_.BaseUrl()),
                                        "--strict-mcp-config",
                                        "--tools",
                                        "",
                                        "--allowedTools",
                                        tools,
                                        "--disable-slash-commands",
                                        "--json-schema",
                                        EvalService::VerdictSchema()};
    ASSERT_GT(run.Argv.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(run.Argv.end() - tail.size(), run.Argv.end()), tail);
}

TEST_F(EvalServiceRun, AQuestionWithoutAUsableAnswerFailsWithTheReason) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    EXPECT_FALSE(Ask(*context, Question("safety", "q1", "FAKE-FAIL")));
    EXPECT_FALSE(Ask(*context, Question("safety", "q1", "FAKE-SCORE=6")));
    auto failures = observer_.Calls();
    std::erase_if(failures, [](const std::string& c) { return !c.starts_with("QuestionFailed:"); });
    ASSERT_EQ(failures.size(), 2U);
    EXPECT_EQ(failures[0],
              "QuestionFailed:2/3,safety,q1,null claude result; Claude exited with code 1, stderr: judge failed on "
              "purpose | Claude stdout (exit 1): plain failure text | Skipping transcript fallback: --json-schema was "
              "required and not satisfied");
    EXPECT_TRUE(
        failures[1].starts_with("QuestionFailed:2/3,safety,q1,verdict JSON could not be parsed; raw response: "
                                "{\"category\":\"safety\""))
        << failures[1];
}

TEST_F(EvalServiceRun, FinalisesWithTheRetrospectiveAndPostsTheResult) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    std::vector<Ref<EvalQuestionVerdict>> verdicts;
    for (const auto& [question, score] : {std::pair{"q1", "5"}, {"q2", "2"}, {"q3", "4"}}) {
        const std::string category = std::string(question) == "q2" ? "tests" : "safety";
        verdicts.push_back(Ask(*context, Question(category, question, std::string("FAKE-SCORE=") + score)));
        ASSERT_TRUE(verdicts.back());
    }
    RecordingObserver observer;
    const auto result = Await(engine_.FinalizeAsync(*context, client_, server_.BaseUrl(), MakeList(verdicts),
                                                    std::string("sonnet"), observer, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(
        observer.CallsWithout("Info:"),
        (std::vector<std::string>{"RetrospectiveStarted", "RetrospectiveCompleted:A tidy session.", "Finished:3"}));
    const auto posts = server_.RestRequestsTo(RestEndpoint::Evals);
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].Id, "a%2Fb%20c");
    EXPECT_EQ(posts[0].Body, ContractFor<Ref<SessionEvalCompletedPayload>>().Serialize(*result));
    const auto body = Platform::Json::JsonNode::Parse(posts[0].Body);
    EXPECT_EQ(body.Find("judge_model")->AsString(), "sonnet");
    EXPECT_EQ(body.Find("summary")->AsString(), "Evaluated 3/3 questions across 2 categories. Overall: 3/5 (warn).");
    EXPECT_TRUE(body.Find("facts_used")->AsArray().empty());
    EXPECT_EQ(body.Find("retrospective")->Find("overall")->AsString(), "A tidy session.");

    const auto runs = judge_.Runs();
    const auto retro = std::find_if(runs.begin(), runs.end(), [](const auto& r) {
        return r.Stdin.find("# Per-question verdicts") != std::string::npos;
    });
    ASSERT_NE(retro, runs.end());
    EXPECT_NE(retro->Stdin.find("3 judge calls have already produced"), std::string::npos);
    EXPECT_NE(retro->Stdin.find("session-id: canonical-1\nrun-id: run-1\nmodel: sonnet\noverall-score: 3/5"),
              std::string::npos);
    EXPECT_NE(std::find(retro->Argv.begin(), retro->Argv.end(), "sonnet[1m]"), retro->Argv.end());
    EXPECT_NE(std::find(retro->Argv.begin(), retro->Argv.end(), EvalService::RetrospectiveSchema()), retro->Argv.end());
    EXPECT_EQ(std::find(retro->Argv.begin(), retro->Argv.end(), "--max-budget-usd"), retro->Argv.end());
}

TEST_F(EvalServiceRun, AFailedRetrospectiveStillPostsTheResult) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    const auto verdict = Ask(*context, Question("safety", "q1", "FAKE-SCORE=4"));
    for (const char* mode : {"garbage", "fail"}) {
        FakeJudgeEnvironment::Set("FAKE_JUDGE_RETRO", mode);
        RecordingObserver observer;
        const auto result = Await(engine_.FinalizeAsync(*context, client_, server_.BaseUrl(),
                                                        MakeList(std::vector<Ref<EvalQuestionVerdict>>{verdict}),
                                                        std::string("m"), observer, {}));
        ASSERT_TRUE(result) << mode;
        EXPECT_FALSE(result->Retrospective);
        const auto calls = observer.CallsWithout("Info:");
        ASSERT_EQ(calls.size(), 3U) << mode;
        EXPECT_EQ(calls[2], "Finished:4");
        EXPECT_EQ(calls[1],
                  std::string(mode) == std::string("fail")
                      ? "RetrospectiveFailed:claude returned null (timeout, non-zero exit, or unparseable response)"
                      : "RetrospectiveFailed:retrospective response did not parse as expected JSON shape; raw "
                        "response: not json at all");
    }
    const auto posts = server_.RestRequestsTo(RestEndpoint::Evals);
    ASSERT_EQ(posts.size(), 2U);
    EXPECT_TRUE(Platform::Json::JsonNode::Parse(posts[0].Body).Find("retrospective")->IsNull());
}

TEST_F(EvalServiceRun, FinalisationFailuresPostNothingOrReportTheStatus) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, TwoEntryContext));
    const auto context = Prepare();
    ASSERT_TRUE(context);
    const auto runsBefore = judge_.Runs().size();
    RecordingObserver empty;
    EXPECT_FALSE(Await(engine_.FinalizeAsync(*context, client_, server_.BaseUrl(), MakeList<Ref<EvalQuestionVerdict>>(),
                                             std::string("m"), empty, {})));
    EXPECT_EQ(empty.Calls(), std::vector<std::string>{"Failed:all judge invocations failed"});
    EXPECT_EQ(judge_.Runs().size(), runsBefore);
    EXPECT_TRUE(server_.RestRequestsTo(RestEndpoint::Evals).empty());

    server_.SetRestAnswer(RestEndpoint::Evals, RestAnswer::Of(500, "{}"));
    RecordingObserver observer;
    const auto verdict = Ask(*context, Question("safety", "q1", "FAKE-SCORE=4"));
    EXPECT_FALSE(Await(engine_.FinalizeAsync(*context, client_, server_.BaseUrl(),
                                             MakeList(std::vector<Ref<EvalQuestionVerdict>>{verdict}), std::string("m"),
                                             observer, {})));
    EXPECT_EQ(observer.CallsWithout("Info:").back(), "Failed:failed to persist eval result: HTTP 500");
}
