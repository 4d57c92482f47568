// Evaluation requests and results, context, verdicts, outcome and progress notifications.
#include <gtest/gtest.h>

#include <string>

#include "ContractTestSupport.hpp"

namespace {

using namespace Velmorant::Cli::Core;
using ContractTests::Hub;
using ContractTests::Own;
using ContractTests::ReadError;

Ref<EvalQuestionVerdict> Verdict(int score, Text recommendation = std::nullopt,
                                 std::optional<int> tools = std::nullopt) {
    return MakeRef(EvalQuestionVerdict{"tests", "q1", score, "pass", "finding", "evidence", recommendation, tools});
}

TEST(EvalCommands, ReadCommandsWithNestedQuestionsUnderTheHubsNameMatching) {
    const char* json = R"({"EVAL_RUN_ID":"r","session_id":"s","model":"m","questions":[)"
                       R"({"CATEGORY":"c","Id":"q","text":"t","prompt":"p","NEEDS_TOOLS":true}]})";
    const auto command = Hub().PrepareEvalCommand().Deserialize(json);
    EXPECT_EQ(command.EvalRunId, "r");
    EXPECT_FALSE(command.Chain);
    EXPECT_EQ(command.ThresholdBytes, std::nullopt);
    ASSERT_EQ(command.Questions->size(), 1u);
    EXPECT_EQ(*(*command.Questions)[0], (EvalQuestionDto{"c", "q", "t", "p", true}));
    // The own profile matches exactly, so the nested question misses its required members.
    EXPECT_EQ(ReadError(Own().PrepareEvalCommand(), json),
              "JSON deserialization for type 'Velmorant.Cli.Core.EvalQuestionDto' was missing required properties "
              "including: 'category', 'id'.");
    // One question without its prompt fails the whole message.
    EXPECT_NE(ReadError(Hub().RunQuestionCommand(), R"({"question":{"category":"c","id":"q","text":"t"}})"), "");
    EXPECT_EQ(Hub().PrepareEvalCommand().Deserialize(R"({"threshold_bytes":null,"chain":true})").ThresholdBytes,
              std::nullopt);
    EXPECT_EQ(Hub().PrepareEvalCommand().Deserialize(R"({"threshold_bytes":4096})").ThresholdBytes, 4096);
}

TEST(EvalCommands, WriteNullMembersAsNull) {
    EXPECT_EQ(
        Hub().PrepareEvalCommand().Serialize(
            PrepareEvalCommand{"r", "s", "m", false, std::nullopt, MakeList<Ref<EvalQuestionDto>>()}),
        R"({"eval_run_id":"r","session_id":"s","model":"m","chain":false,"threshold_bytes":null,"questions":[]})");
    EXPECT_EQ(Hub().PrepareResult().Serialize(PrepareResult{false, "context load failed"}),
              R"({"success":false,"error":"context load failed","canonical_session_id":null,"trace_entries":0,)"
              R"("trace_chars":0,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0})");
    EXPECT_EQ(Hub().QuestionResult().Serialize(QuestionResult{true, Verdict(4, "tidy up"), std::nullopt, 0, 0}),
              R"({"success":true,"verdict":{"category":"tests","question_id":"q1","score":4,"verdict":"pass",)"
              R"("finding":"finding","evidence":"evidence","recommendation":"tidy up","tools_used":null},)"
              R"("error":null,"input_tokens":0,"output_tokens":0})");
    EXPECT_EQ(Hub().FinalizeResult().Serialize(FinalizeResult{false, "context not cached", nullptr}),
              R"({"success":false,"error":"context not cached","aggregate":null})");
    EXPECT_EQ(Hub().CancelEvalCommand().Deserialize(R"({"eval_run_id":"r"})").EvalRunId, "r");
}

TEST(EvalQuestionVerdict, ReadsTheJudgesAnswerSkippingRetainFact) {
    const auto contract = Own().EvalQuestionVerdict();
    const auto verdict = contract.Deserialize(
        R"({"category":"c","question_id":"q","score":6,"verdict":"pass","finding":"f","evidence":null,)"
        R"("recommendation":null,"retain_fact":"uses tabs"})");
    EXPECT_EQ(*verdict, (EvalQuestionVerdict{"c", "q", 6, "pass", "f", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(*contract.Deserialize(R"({"category":"c","question_id":"q","score":3,"verdict":"warn","finding":"f"})"),
              (EvalQuestionVerdict{"c", "q", 3, "warn", "f", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(ReadError(contract, R"({"category":"c","question_id":"q","score":3,"verdict":"warn"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.EvalQuestionVerdict' was missing required properties "
              "including: 'finding'.");
    // Read from the judge's answer, names must match exactly.
    EXPECT_NE(ReadError(contract, R"({"Category":"c","question_id":"q","score":3,"verdict":"warn","finding":"f"})"),
              "");
    EXPECT_EQ(Own().IReadOnlyListEvalQuestionVerdict().Serialize(
                  MakeList<Ref<EvalQuestionVerdict>>({Verdict(5, std::nullopt, 2)})),
              R"([{"category":"tests","question_id":"q1","score":5,"verdict":"pass","finding":"finding",)"
              R"("evidence":"evidence","recommendation":null,"tools_used":2}])");
}

TEST(EvalContextResult, ReadsTheContextAndRequiresItsParts) {
    const auto contract = Own().EvalContextResult();
    const auto context = contract.Deserialize(
        R"({"session_id":"s","session_chain":["s"],"trace":[{"kind":"tool_result","timestamp":"2025-03-01T09:30:00Z",)"
        R"("call_id":"c1","output":"x","is_error":false,"text":null,"tool":"Bash"}],)"
        R"("compaction":{"threshold_bytes":100,"entries":1,"tool_results_total":1,"tool_results_truncated":0,)"
        R"("bytes_saved":9007199254740993}})");
    ASSERT_EQ(context->Trace->size(), 1u);
    EXPECT_EQ(*(*context->Trace)[0], (EvalContextEntry{"tool_result", *DateTimeOffset::TryParse("2025-03-01T09:30:00Z"),
                                                       std::nullopt, "Bash"}));
    EXPECT_EQ(context->Compaction->BytesSaved, 9007199254740993);

    EXPECT_EQ(ReadError(contract, R"({"session_id":"s","session_chain":[],"trace":[]})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.EvalContextResult' was missing required properties "
              "including: 'compaction'.");
    EXPECT_EQ(
        ReadError(contract, R"({"session_id":"s","session_chain":[],"trace":[],"compaction":)"
                            R"({"threshold_bytes":1,"entries":1,"tool_results_total":1,"tool_results_truncated":1}})"),
        "JSON deserialization for type 'Velmorant.Cli.Core.EvalContextCompactionSummary' was missing required "
        "properties including: 'bytes_saved'.");
    // Null counts as present; the users check these members.
    const auto nulls =
        contract.Deserialize(R"({"session_id":"s","session_chain":null,"trace":null,"compaction":null})");
    EXPECT_EQ(nulls->Trace, nullptr);
    EXPECT_EQ(nulls->Compaction, nullptr);
}

TEST(SessionEvalCompletedPayload, WritesMembersInOrderWithEmptyListsFromCode) {
    SessionEvalCompletedPayload result{.EvalRunId = "r", .JudgeModel = "m", .OverallScore = 4, .Summary = "fine"};
    EXPECT_EQ(Own().SessionEvalCompletedPayload().Serialize(result),
              R"({"eval_run_id":"r","judge_model":"m","categories":[],"overall_score":4,"summary":"fine",)"
              R"("retrospective":null,"facts_used":[]})");
    result.Categories = MakeList<Ref<EvalCategoryResult>>(
        {MakeRef(EvalCategoryResult{"tests", 4, "pass", MakeList<Ref<EvalQuestionVerdict>>({Verdict(4)})})});
    result.Retrospective = MakeRef(EvalRetrospective{"steady", MakeList<Text>({"a"})});
    EXPECT_EQ(
        Own().SessionEvalCompletedPayload().Serialize(result),
        R"({"eval_run_id":"r","judge_model":"m","categories":[{"name":"tests","score":4,"verdict":"pass",)"
        R"("questions":[{"category":"tests","question_id":"q1","score":4,"verdict":"pass","finding":"finding",)"
        R"("evidence":"evidence","recommendation":null,"tools_used":null}]}],"overall_score":4,"summary":"fine",)"
        R"("retrospective":{"overall":"steady","strengths":["a"],"issues":[],"suggestions":[]},"facts_used":[]})");
}

TEST(SessionEvalCompletedPayload, ReadsMissingListsAsNullAndRequiresTheScore) {
    const auto read = Own().SessionEvalCompletedPayload().Deserialize(
        R"({"eval_run_id":"r","judge_model":"m","overall_score":3,"summary":"s"})");
    EXPECT_EQ(read->Categories, nullptr);  // never the empty list a record made in code starts with
    EXPECT_EQ(read->FactsUsed, nullptr);
    EXPECT_EQ(read->Retrospective, nullptr);
    EXPECT_EQ(ReadError(Own().SessionEvalCompletedPayload(), R"({"eval_run_id":"r","judge_model":"m","summary":"s"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.SessionEvalCompletedPayload' was missing required "
              "properties including: 'overall_score'.");
}

TEST(EvalRetrospective, UsesTheWireNameOverallAndReadsListsOfAnyLength) {
    const auto contract = Own().EvalRetrospective();
    EXPECT_EQ(contract.Serialize(EvalRetrospective{"h"}),
              R"({"overall":"h","strengths":[],"issues":[],"suggestions":[]})");
    const auto onlyOverall = contract.Deserialize(R"({"overall":"h","notes":"skipped"})");
    EXPECT_EQ(onlyOverall->Strengths, nullptr);
    EXPECT_EQ(onlyOverall->Issues, nullptr);
    EXPECT_EQ(onlyOverall->Suggestions, nullptr);
    EXPECT_EQ(contract.Deserialize(R"({"overall":"h","strengths":["1","2","3","4"]})")->Strengths->size(), 4u);
    EXPECT_EQ(ReadError(contract, R"({"overall_summary":"h"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.EvalRetrospective' was missing required properties "
              "including: 'overall'.");
}

TEST(JudgeFacts, WriteNullableMembersAsNullAndRequireTheSnapshotsMembers) {
    const auto retainedAt = *DateTimeOffset::TryParse("2025-03-01T09:30:00.12+02:00");
    EXPECT_EQ(Own().JudgeFactPayload().Serialize(JudgeFactPayload{"c", "f", "r"}),
              R"({"category":"c","fact":"f","source_eval_run_id":"r"})");
    EXPECT_EQ(Own().JudgeFact().Serialize(JudgeFact{"c", std::nullopt, "f", std::nullopt, "s", "r", retainedAt}),
              R"({"category":"c","fact_hash":null,"fact":"f","retainer_github_id":null,"source_session_id":"s",)"
              R"("source_eval_run_id":"r","retained_at":"2025-03-01T09:30:00.12+02:00"})");
    EXPECT_EQ(Own().ListEvalFactSnapshotPayload().Serialize(MakeList<Ref<EvalFactSnapshotPayload>>(
                  {MakeRef(EvalFactSnapshotPayload{"c", "h", "f", 42, "s", "r", retainedAt})})),
              R"([{"category":"c","fact_hash":"h","fact":"f","retainer_github_id":42,"source_session_id":"s",)"
              R"("source_eval_run_id":"r","retained_at":"2025-03-01T09:30:00.12+02:00"}])");
    const char* withoutHash =
        R"({"category":"c","fact":"f","source_session_id":"s","source_eval_run_id":"r","retained_at":"2025-03-01"})";
    EXPECT_EQ(ReadError(Own().JudgeFact(), withoutHash), "");
    EXPECT_EQ(ReadError(Own().EvalFactSnapshotPayload(), withoutHash),
              "JSON deserialization for type 'Velmorant.Cli.Core.EvalFactSnapshotPayload' was missing required "
              "properties including: 'fact_hash', 'retainer_github_id'.");
}

TEST(EvalProgress, WritesTheRetrospectiveNotificationsSessionFirst) {
    EXPECT_EQ(Hub().EvalRetrospectiveFailed().Serialize(EvalRetrospectiveFailed{"s", "r", "why"}),
              R"({"session_id":"s","eval_run_id":"r","reason":"why"})");
    EXPECT_EQ(Hub().EvalRetrospectiveStarted().Serialize(EvalRetrospectiveStarted{"s", "r"}),
              R"({"session_id":"s","eval_run_id":"r"})");
    EXPECT_EQ(Hub().EvalRetrospectiveCompleted().Serialize(EvalRetrospectiveCompleted{"s", "r"}),
              R"({"session_id":"s","eval_run_id":"r"})");
    EXPECT_EQ(
        Hub().EvalQuestionCompleted().Serialize(EvalQuestionCompleted{"r", "s", 1, 3, "c", "q", 3, "warn"}),
        R"({"eval_run_id":"r","session_id":"s","index":1,"total":3,"category":"c","question_id":"q","score":3,"verdict":"warn"})");
    EXPECT_EQ(Hub().EvalFailed().Serialize(
                  EvalFailed{"r", std::nullopt, "session has no recorded activity \xE2\x80\x94 nothing to evaluate"}),
              "{\"eval_run_id\":\"r\",\"session_id\":null,\"reason\":\"session has no recorded activity \xE2\x80\x94 "
              "nothing to evaluate\"}");
    EXPECT_EQ(Hub().EvalStarted().Serialize(EvalStarted{"r", "s", "m", 5}),
              R"({"eval_run_id":"r","session_id":"s","judge_model":"m","total_questions":5})");
    EXPECT_EQ(Hub().EvalQuestionStarted().Deserialize("{}"), EvalQuestionStarted{});
    EXPECT_EQ(Hub().EvalQuestionFailed().Deserialize(R"({"index":2,"reason":"verdict null"})"),
              (EvalQuestionFailed{.Index = 2, .Reason = "verdict null"}));
    EXPECT_EQ(Hub().EvalFinished().Serialize(EvalFinished{"r", "s", 4, "ok"}),
              R"({"eval_run_id":"r","session_id":"s","overall_score":4,"summary":"ok"})");
}

}  // namespace
