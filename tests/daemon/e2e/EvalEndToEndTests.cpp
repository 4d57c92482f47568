// The built velmorant-daemon grading a recorded session for the fake hub, with the fake judge first
// on its PATH: PrepareEval, RunQuestion, FinalizeEval and CancelEval, the posted result and the
// progress relayed in order.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"
#include "support/DaemonPid.hpp"
#include "support/FakeJudgeEnvironment.hpp"

using namespace std::chrono_literals;
using Platform::Json::JsonNode;
using Velmorant::Tests::FakeJudgeEnvironment;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::FakeServer::HubCall;
using Velmorant::Tests::FakeServer::RestAnswer;
using Velmorant::Tests::FakeServer::RestEndpoint;
namespace asio = boost::asio;

namespace {

const char* const Context =
    R"({"session_id":"canonical-9","session_chain":["canonical-9"],"trace":[)"
    R"({"kind":"user_message","timestamp":"2026-01-01T00:00:00Z","text":"fix it"},)"
    R"({"kind":"assistant_message","timestamp":"2026-01-01T00:00:02Z","text":"done"}],)"
    R"("compaction":{"threshold_bytes":0,"entries":2,"tool_results_total":3,"tool_results_truncated":1,"bytes_saved":77}})";

std::string QuestionJson(const std::string& category, const std::string& id, const std::string& prompt, bool tools) {
    return R"({"category":")" + category + R"(","id":")" + id + R"(","text":"t","prompt":")" + prompt +
           R"(","needs_tools":)" + (tools ? "true" : "false") + "}";
}

class EvalEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override {
        if (run_.valid()) {
            Velmorant::Tests::Support::SignalDaemon(pid_, SIGTERM);
            run_.wait_for(30s);
        }
        Velmorant::Tests::Support::Await(server_.StopAsync(), pool_);
    }

    void StartDaemon() {
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = {"--server-url", server_.BaseUrl() + "/", "--name", "judge-host",
                          "--log-file",   LogFile().string()};
        info.RemoveEnvironment = {"VELMORANT_URL", "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                                  "HTTP_PROXY",    "HTTPS_PROXY",       "http_proxy",
                                  "https_proxy"};
        info.SetEnvironment = {{"VELMORANT_CONFIG_DIR", (judge_.Home() / "cfg").string()}};
        run_ = Velmorant::Tests::Support::Start(Platform::Process::RunAsync(std::move(info), std::nullopt, 120s,
                                                                            Platform::Async::SystemClock::Instance()),
                                                pool_)
                   .share();
        ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 30s));
        pid_ = Velmorant::Tests::Support::ReadPidFile(judge_.Home() / ".config/velmorant/daemons/judge-host.pid");
    }

    std::filesystem::path LogFile() const { return judge_.Root() / "daemon.log"; }
    std::string DaemonLog() const { return Velmorant::Tests::Support::ReadWholeFile(LogFile()); }

    // Prepares the run once the runner has taken over the connection's answers.
    bool PrepareWhenAttached(const std::string& runId) {
        const std::string prepare =
            R"({"eval_run_id":")" + runId + R"(","session_id":"s","model":"m","chain":false,"questions":[]})";
        return Velmorant::Tests::Support::WaitUntil(
            [&] {
                const auto answer = Invoke("PrepareEval", prepare);
                return answer.IsObject() && answer.Find("success") != nullptr && answer.Find("success")->AsBool();
            },
            10s, 100ms);
    }

    JsonNode Invoke(const std::string& method, const std::string& argument) {
        const auto completion = server_.Invoke(method, {argument}, 60s);
        EXPECT_FALSE(completion.Error) << method << ": " << completion.Error.value_or("");
        return JsonNode::Parse(completion.ResultJson.value_or("null"));
    }

    // Calls of `method` whose argument names this run, in arrival order.
    std::vector<JsonNode> RelaysOf(const std::string& method, const std::string& runId) const {
        std::vector<JsonNode> found;
        for (const auto& call : server_.CallsNamed(method)) {
            auto argument = JsonNode::Parse(call.Arguments.at(0));
            if (argument.Find("eval_run_id")->AsString() == runId) found.push_back(std::move(argument));
        }
        return found;
    }

    FakeJudgeEnvironment judge_;
    asio::thread_pool pool_{4};
    FakeTessarineServer server_{pool_.get_executor()};
    std::shared_future<Platform::Process::ProcessResult> run_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(EvalEndToEnd, GradesARecordedSessionForTheHub) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, Context));
    StartDaemon();

    // Until the runner has attached, the connection gives its own answer; a command without a
    // run id is refused by the runner before anything is sent.
    std::string refusal;
    (void)Velmorant::Tests::Support::WaitUntil(
        [&] {
            const auto answer = Invoke("PrepareEval", R"({"session_id":"x","model":"m","chain":false,"questions":[]})");
            const auto* error = answer.IsObject() ? answer.Find("error") : nullptr;
            refusal = error != nullptr && error->IsString() ? error->AsString() : "";
            return refusal.find("refused") != std::string::npos;
        },
        10s, 100ms);
    ASSERT_NE(refusal.find("refused"), std::string::npos);
    EXPECT_TRUE(server_.RestRequestsTo(RestEndpoint::EvalContext).empty());

    const std::vector<std::string> questions{QuestionJson("safety", "q1", "FAKE-SCORE=5 FAKE-FACT=Use the db;", false),
                                             QuestionJson("tests", "q2", "FAKE-SCORE=2", false),
                                             QuestionJson("tests", "q3", "FAKE-SCORE=4 FAKE-TURNS=3", true),
                                             QuestionJson("style", "q4", "FAKE-FAIL", false)};
    std::string list;
    for (const auto& q : questions) list += (list.empty() ? "" : ",") + q;
    const auto prepared = Invoke("PrepareEval", R"({"eval_run_id":"run-e2e","session_id":"sess 1","model":"sonnet",)"
                                                R"("chain":true,"threshold_bytes":2048,"questions":[)" +
                                                    list + "]}");
    ASSERT_TRUE(prepared.Find("success")->AsBool()) << prepared.ToJson();
    EXPECT_EQ(prepared.Find("canonical_session_id")->AsString(), "canonical-9");
    EXPECT_EQ(prepared.Find("trace_entries")->TryAsInt64(), 2);
    EXPECT_EQ(prepared.Find("trace_chars")->TryAsInt64(), static_cast<std::int64_t>(std::string(Context).size()));
    EXPECT_EQ(prepared.Find("tool_results_truncated")->TryAsInt64(), 1);
    EXPECT_EQ(prepared.Find("bytes_saved")->TryAsInt64(), 77);
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::EvalContext).at(0).Query, "chain=true&threshold=2048");

    // The questions run at once, as the server sends them.
    std::vector<std::future<JsonNode>> asked;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        asked.push_back(std::async(std::launch::async, [this, i, &questions] {
            return Invoke("RunQuestion", R"({"eval_run_id":"run-e2e","question":)" + questions[i] + R"(,"index":)" +
                                             std::to_string(i + 1) + R"(,"total":4})");
        }));
    }
    std::vector<std::string> verdicts;
    std::map<std::string, std::int64_t> scores;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto answer = asked[i].get();
        if (i == 3) {
            EXPECT_FALSE(answer.Find("success")->AsBool());
            EXPECT_EQ(answer.Find("error")->AsString(), "verdict null");
            continue;
        }
        ASSERT_TRUE(answer.Find("success")->AsBool()) << answer.ToJson();
        EXPECT_EQ(answer.Find("input_tokens")->TryAsInt64(), 100);
        const auto* verdict = answer.Find("verdict");
        scores[verdict->Find("question_id")->AsString()] = *verdict->Find("score")->TryAsInt64();
        verdicts.push_back(verdict->ToJson());
    }
    EXPECT_EQ(scores, (std::map<std::string, std::int64_t>{{"q1", 5}, {"q2", 2}, {"q3", 4}}));
    ASSERT_TRUE(server_.WaitForRestRequest(RestEndpoint::JudgeFacts, 1, 10s));
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::JudgeFacts).at(0).Id, "sess%201");

    std::string verdictList;
    for (const auto& v : verdicts) verdictList += (verdictList.empty() ? "" : ",") + v;
    const auto finalized =
        Invoke("FinalizeEval", R"({"eval_run_id":"run-e2e","verdicts":[)" + verdictList + R"(],"model":"sonnet"})");
    ASSERT_TRUE(finalized.Find("success")->AsBool()) << finalized.ToJson();
    const auto* aggregate = finalized.Find("aggregate");
    // safety 5, tests (2 + 4) / 2 = 3: overall (5 + 3) / 2 = 4.
    EXPECT_EQ(aggregate->Find("overall_score")->TryAsInt64(), 4);
    EXPECT_EQ(aggregate->Find("summary")->AsString(),
              "Evaluated 3/4 questions across 2 categories. Overall: 4/5 (pass).");
    EXPECT_EQ(aggregate->Find("retrospective")->Find("overall")->AsString(), "A tidy session.");
    const auto posted = server_.RestRequestsTo(RestEndpoint::Evals);
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].Id, "sess%201");
    EXPECT_EQ(JsonNode::Parse(posted[0].Body), *aggregate);

    const auto again = Invoke("FinalizeEval", R"({"eval_run_id":"run-e2e","verdicts":[],"model":"sonnet"})");
    EXPECT_EQ(again.Find("error")->AsString(), "context not cached");

    // Progress in order, the prepare's under the requested session id, the later ones under the
    // server's.
    ASSERT_TRUE(server_.WaitForCall("EvalFinished", 1, 20s));
    const auto started = RelaysOf("EvalStarted", "run-e2e");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].ToJson(),
              R"({"eval_run_id":"run-e2e","session_id":"sess 1","judge_model":"sonnet","total_questions":4})");
    for (const char* id : {"q1", "q2", "q3", "q4"}) {
        std::vector<std::string> sequence;
        for (const auto& call : server_.Calls()) {
            if (!call.Method.starts_with("EvalQuestion")) continue;
            const auto argument = JsonNode::Parse(call.Arguments.at(0));
            if (argument.Find("question_id")->AsString() != id) continue;
            EXPECT_EQ(argument.Find("session_id")->AsString(), "canonical-9");
            sequence.push_back(call.Method);
        }
        const std::string last = std::string(id) == "q4" ? "EvalQuestionFailed" : "EvalQuestionCompleted";
        EXPECT_EQ(sequence, (std::vector<std::string>{"EvalQuestionStarted", last})) << id;
    }
    std::vector<std::string> closing;
    for (const auto& call : server_.Calls())
        if (call.Method.starts_with("EvalRetrospective") || call.Method == "EvalFinished")
            closing.push_back(call.Method);
    EXPECT_EQ(closing,
              (std::vector<std::string>{"EvalRetrospectiveStarted", "EvalRetrospectiveCompleted", "EvalFinished"}));
    EXPECT_EQ(server_.CallsNamed("EvalRetrospectiveStarted").at(0).Arguments.at(0),
              R"({"session_id":"canonical-9","eval_run_id":"run-e2e"})");
    EXPECT_EQ(RelaysOf("EvalFinished", "run-e2e").at(0).Find("overall_score")->TryAsInt64(), 4);
    EXPECT_TRUE(server_.ProtocolErrors().empty());

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(pid_, SIGTERM), 0);
    ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run_.get().Exit.ExitCode, 0) << run_.get().StandardError;
}

TEST_F(EvalEndToEnd, CancelDropsTheContextAndAFailedPrepareIsRelayed) {
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, Context));
    StartDaemon();
    ASSERT_TRUE(PrepareWhenAttached("run-c"));
    ASSERT_TRUE(PrepareWhenAttached("run-k"));

    EXPECT_EQ(server_.Send("CancelEval", {R"({"eval_run_id":"run-c"})"}), 1U);
    auto question = [](const std::string& runId) {
        return R"({"eval_run_id":")" + runId + R"(","question":)" + QuestionJson("c", "q", "FAKE-SCORE=4", false) +
               R"(,"index":1,"total":1})";
    };
    std::string error;
    for (int i = 0; i < 50 && error.empty(); ++i) {
        const auto answer = Invoke("RunQuestion", question("run-c"));
        if (!answer.Find("success")->AsBool()) error = answer.Find("error")->AsString();
    }
    EXPECT_EQ(error, "context not cached (prepare missing or expired)");
    // A cancel for a run nobody knows changes nothing: once it has been handled, the other run
    // still has its context.
    EXPECT_EQ(server_.Send("CancelEval", {R"({"eval_run_id":"never-prepared"})"}), 1U);
    ASSERT_TRUE(Velmorant::Tests::Support::WaitUntil([&] {
        return DaemonLog().find("Cancelled eval never-prepared") != std::string::npos;
    })) << DaemonLog();
    const auto kept = Invoke("RunQuestion", question("run-k"));
    EXPECT_TRUE(kept.Find("success")->AsBool()) << kept.ToJson();

    server_.QueueRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(500, "{}"));
    const auto failed =
        Invoke("PrepareEval", R"({"eval_run_id":"run-f","session_id":"s","model":"m","chain":false,"questions":[]})");
    EXPECT_FALSE(failed.Find("success")->AsBool());
    EXPECT_EQ(failed.Find("error")->AsString(), "context load failed");
    const auto relayed = server_.WaitForCall("EvalFailed", 1, 20s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->Arguments.at(0),
              R"({"eval_run_id":"run-f","session_id":"s","reason":"failed to fetch eval context: HTTP 500"})");

    server_.QueueRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, R"({"session_id":"s","session_chain":[]})"));
    const auto broken =
        Invoke("PrepareEval", R"({"eval_run_id":"run-b","session_id":"s","model":"m","chain":false,"questions":[]})");
    EXPECT_FALSE(broken.Find("success")->AsBool());
    EXPECT_TRUE(broken.Find("error")->AsString().starts_with("JsonException: ")) << broken.ToJson();
}

TEST_F(EvalEndToEnd, AFinalisationUnderWayOwnsItsRunAndLeavesAPrepareOfTheSameIdAlone) {
    // The retrospective, the finalisation's long step, waits for the test's word.
    FakeJudgeEnvironment::Set("FAKE_JUDGE_RETRO", "hold");
    server_.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, Context));
    StartDaemon();
    ASSERT_TRUE(PrepareWhenAttached("run-d"));
    const std::string question = R"({"eval_run_id":"run-d","question":)" +
                                 QuestionJson("c", "q", "FAKE-SCORE=4", false) + R"(,"index":1,"total":1})";
    const auto asked = Invoke("RunQuestion", question);
    ASSERT_TRUE(asked.Find("success")->AsBool()) << asked.ToJson();
    const std::string finalize =
        R"({"eval_run_id":"run-d","verdicts":[)" + asked.Find("verdict")->ToJson() + R"(],"model":"sonnet"})";

    auto first = std::async(std::launch::async, [&] { return Invoke("FinalizeEval", finalize); });
    ASSERT_TRUE(server_.WaitForCall("EvalRetrospectiveStarted", 1, 60s));

    // A repeated finalisation finds the run gone at once, instead of grading it a second time.
    auto second = std::async(std::launch::async, [&] { return Invoke("FinalizeEval", finalize); });
    EXPECT_EQ(second.wait_for(30s), std::future_status::ready) << "the second finalisation is grading the run again";

    // The server starts the run afresh under the same id while the old finalisation still runs.
    EXPECT_TRUE(PrepareWhenAttached("run-d"));

    Velmorant::Tests::Support::WriteWholeFile(judge_.Record() / "release", "go");
    const auto finished = first.get();
    EXPECT_TRUE(finished.Find("success")->AsBool()) << finished.ToJson();
    const auto refused = second.get();
    const auto* error = refused.Find("error");
    EXPECT_TRUE(error != nullptr && error->IsString() && error->AsString() == "context not cached") << refused.ToJson();
    ASSERT_TRUE(server_.WaitForCall("EvalFinished", 1, 20s));
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::Evals).size(), 1U);

    // The old finalisation's end took nothing from the new run.
    const auto afterwards = Invoke("RunQuestion", question);
    EXPECT_TRUE(afterwards.Find("success")->AsBool()) << afterwards.ToJson();
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::Evals).size(), 1U);
    EXPECT_TRUE(server_.ProtocolErrors().empty());
}
