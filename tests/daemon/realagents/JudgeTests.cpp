// The real `claude` as the daemon's headless judge: PrepareEval, a plain question, two tools
// questions (one that calls the judge's tool server, one that answers at once) and FinalizeEval
// with the retrospective, the verdicts read from the program's structured output.
#include <gtest/gtest.h>

#include <future>

#include "daemon/realagents/RealAgentFixture.hpp"

namespace Velmorant::Tests::RealAgents {
namespace {

using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;

const char* const Context =
    R"({"session_id":"canonical-9","session_chain":["canonical-9"],"trace":[)"
    R"({"kind":"user_message","timestamp":"2026-01-01T00:00:00Z","text":"fix it"},)"
    R"({"kind":"assistant_message","timestamp":"2026-01-01T00:00:02Z","text":"done"}],)"
    R"("compaction":{"threshold_bytes":0,"entries":2,"tool_results_total":3,"tool_results_truncated":1,"bytes_saved":77}})";

std::string Verdict(int score, const std::string& recommendation) {
    return R"({"category":"judge's own","question_id":"judge's own","score":)" + std::to_string(score) +
           R"(,"verdict":"pass","finding":"Seen by the judge.","evidence":null,"recommendation":)" + recommendation +
           R"(,"retain_fact":null})";
}

struct Question {
    std::string Id;
    bool NeedsTools;
    std::string Prompt;  // the fake model's directives
    std::int64_t Score;
    std::string Verdict;
    std::optional<std::int64_t> ToolsUsed;
};

class RealJudge : public RealAgentFixture {
protected:
    JsonNode Invoke(const std::string& method, const std::string& argument) {
        const auto completion = server.Invoke(method, {argument}, 120s);
        EXPECT_FALSE(completion.Error) << method << ": " << completion.Error.value_or("");
        return JsonNode::Parse(completion.ResultJson.value_or("null"));
    }
};

TEST_F(RealJudge, GradesASessionFromTheProgramsStructuredAnswersAndCountsOnlyToolCalls) {
    server.SetRestAnswer(RestEndpoint::EvalContext, RestAnswer::Of(200, Context));
    StartDaemonWithRealAgents();

    const std::string summary = R"(FAKE-TOOL: mcp__velmorant-review__get_session_summary {"session_id":"canonical-9"})";
    // The program counts its structured answer as a turn: 2 turns with no call, 3 with one.
    const std::vector<Question> questions{
        {"plain", false, "FAKE-ANSWER: " + Verdict(5, "null"), 5, "pass", std::nullopt},
        {"one-call", true, summary + "\nFAKE-ANSWER: " + Verdict(2, R"("Run the tests first.")"), 2, "warn", 1},
        {"no-call", true, "FAKE-ANSWER: " + Verdict(4, "null"), 4, "pass", 0},
    };
    const auto json = [](const Question& q) {
        return R"({"category":"tests","id":")" + q.Id + R"(","text":"t","prompt":)" + JsonNode(q.Prompt).ToJson() +
               R"(,"needs_tools":)" + (q.NeedsTools ? "true" : "false") + "}";
    };
    std::string list;
    for (const auto& q : questions) list += (list.empty() ? "" : ",") + json(q);
    // The runner attaches just after the registration; until then the connection answers for it.
    const bool prepared = Support::WaitUntil(
        [&] {
            const auto answer =
                Invoke("PrepareEval", R"({"eval_run_id":"run-real","session_id":"sess-9","model":"sonnet",)"
                                      R"("chain":false,"questions":[)" +
                                          list + "]}");
            return answer.IsObject() && answer.Find("success") != nullptr && answer.Find("success")->AsBool();
        },
        10s, 100ms);
    ASSERT_TRUE(prepared);

    std::vector<std::future<JsonNode>> asked;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        asked.push_back(std::async(std::launch::async, [this, i, question = json(questions[i])] {
            return Invoke("RunQuestion", R"({"eval_run_id":"run-real","question":)" + question + R"(,"index":)" +
                                             std::to_string(i + 1) + R"(,"total":3})");
        }));
    }
    std::string verdicts;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const auto& q = questions[i];
        const auto answer = asked[i].get();
        ASSERT_TRUE(answer.Find("success")->AsBool()) << q.Id << ": " << answer.ToJson() << "\n" << DaemonLog();
        const auto* verdict = answer.Find("verdict");
        EXPECT_EQ(verdict->Find("question_id")->AsString(), q.Id);
        EXPECT_EQ(verdict->Find("score")->TryAsInt64(), q.Score) << q.Id;
        EXPECT_EQ(verdict->Find("verdict")->AsString(), q.Verdict) << q.Id;
        const auto* used = verdict->Find("tools_used");
        EXPECT_EQ(used != nullptr && !used->IsNull() ? used->TryAsInt64() : std::nullopt, q.ToolsUsed) << q.Id;
        verdicts += (verdicts.empty() ? "" : ",") + verdict->ToJson();
    }

    // What the program offered its model: the plain judge nothing but its answer, the tools
    // judge the six tools of its tool server, which it started for the session and called.
    const auto plain = WaitForModelRequest("/messages", "FAKE-ANSWER: " + Verdict(5, "null"));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->Body.Find("model")->AsString().find("sonnet"), std::string::npos);
    EXPECT_EQ(plain->ToolNames(), (std::vector<std::string>{"DeferredToolPlaceholder", "StructuredOutput"}));
    const auto withTools = WaitForModelRequest("/messages", summary);
    ASSERT_TRUE(withTools);
    auto offered = withTools->ToolNames();
    std::erase_if(offered, [](const std::string& name) { return !name.starts_with("mcp__"); });
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{
                           "mcp__velmorant-review__get_session_errors", "mcp__velmorant-review__get_session_recap",
                           "mcp__velmorant-review__get_session_summary", "mcp__velmorant-review__get_tool_result",
                           "mcp__velmorant-review__get_transcript", "mcp__velmorant-review__search_session"}));
    bool started = false;
    for (const auto& start : CompanionStarts())
        started = started || start == std::vector<std::string>{"mcp", "judge", "--session", "canonical-9"};
    EXPECT_TRUE(started);

    const auto finalized =
        Invoke("FinalizeEval", R"({"eval_run_id":"run-real","verdicts":[)" + verdicts + R"(],"model":"sonnet"})");
    ASSERT_TRUE(finalized.Find("success")->AsBool()) << finalized.ToJson() << "\n" << DaemonLog();
    const auto* aggregate = finalized.Find("aggregate");
    EXPECT_EQ(aggregate->Find("retrospective")->Find("overall")->AsString(), "fake overall");
    ASSERT_TRUE(server.WaitForRestRequest(RestEndpoint::Evals, 1, 30s));
    EXPECT_EQ(JsonNode::Parse(server.RestRequestsTo(RestEndpoint::Evals).at(0).Body), *aggregate);
    EXPECT_TRUE(WaitForModelRequest("/messages", "already been scored"));
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::RealAgents
