// The outcome of an evaluation run: aggregated result, retrospective and judge facts.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include "Velmorant.Cli.Core/Eval/EvalContext.hpp"

namespace Velmorant::Cli::Core {

// The judge's closing retrospective. Lists start empty in code; read, a missing list is null.
struct EvalRetrospective {
    Text OverallSummary{};
    List<Text> Strengths = MakeList<Text>();
    List<Text> Issues = MakeList<Text>();
    List<Text> Suggestions = MakeList<Text>();
};
Platform::Json::RecordContract<EvalRetrospective, "Velmorant.Cli.Core.EvalRetrospective",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&EvalRetrospective::OverallSummary, "OverallSummary", "overall",
                                                     Platform::Json::Required | Platform::Json::Renamed>,
                               Platform::Json::Field<&EvalRetrospective::Strengths, "Strengths", "strengths">,
                               Platform::Json::Field<&EvalRetrospective::Issues, "Issues", "issues">,
                               Platform::Json::Field<&EvalRetrospective::Suggestions, "Suggestions", "suggestions">>
JsonContractOf(const EvalRetrospective*);

// One question category of a run with the verdicts of its questions.
struct EvalCategoryResult {
    Text Name{};
    std::int32_t Score = 0;
    Text Verdict{};
    List<Ref<EvalQuestionVerdict>> Questions = MakeList<Ref<EvalQuestionVerdict>>();
};
Platform::Json::RecordContract<
    EvalCategoryResult, "Velmorant.Cli.Core.EvalCategoryResult", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalCategoryResult::Name, "Name", "name", Platform::Json::Required>,
    Platform::Json::Field<&EvalCategoryResult::Score, "Score", "score", Platform::Json::Required>,
    Platform::Json::Field<&EvalCategoryResult::Verdict, "Verdict", "verdict", Platform::Json::Required>,
    Platform::Json::Field<&EvalCategoryResult::Questions, "Questions", "questions">>
JsonContractOf(const EvalCategoryResult*);

// Body of the request that asks the server to retain one judge fact.
struct JudgeFactPayload {
    Text Category{};
    Text Fact{};
    Text SourceEvalRunId{};
};
Platform::Json::RecordContract<
    JudgeFactPayload, "Velmorant.Cli.Core.JudgeFactPayload", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&JudgeFactPayload::Category, "Category", "category", Platform::Json::Required>,
    Platform::Json::Field<&JudgeFactPayload::Fact, "Fact", "fact", Platform::Json::Required>,
    Platform::Json::Field<&JudgeFactPayload::SourceEvalRunId, "SourceEvalRunId", "source_eval_run_id",
                          Platform::Json::Required>>
JsonContractOf(const JudgeFactPayload*);

// A retained judge fact.
struct JudgeFact {
    Text Category{};
    Text FactHash{};
    Text Fact{};
    std::optional<std::int64_t> RetainerGitHubId{};
    Text SourceSessionId{};
    Text SourceEvalRunId{};
    DateTimeOffset RetainedAt{};
};
Platform::Json::RecordContract<
    JudgeFact, "Velmorant.Cli.Core.JudgeFact", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&JudgeFact::Category, "Category", "category", Platform::Json::Required>,
    Platform::Json::Field<&JudgeFact::FactHash, "FactHash", "fact_hash">,
    Platform::Json::Field<&JudgeFact::Fact, "Fact", "fact", Platform::Json::Required>,
    Platform::Json::Field<&JudgeFact::RetainerGitHubId, "RetainerGitHubId", "retainer_github_id",
                          Platform::Json::Renamed>,
    Platform::Json::Field<&JudgeFact::SourceSessionId, "SourceSessionId", "source_session_id",
                          Platform::Json::Required>,
    Platform::Json::Field<&JudgeFact::SourceEvalRunId, "SourceEvalRunId", "source_eval_run_id",
                          Platform::Json::Required>,
    Platform::Json::Field<&JudgeFact::RetainedAt, "RetainedAt", "retained_at", Platform::Json::Required>>
JsonContractOf(const JudgeFact*);

// A retained judge fact as a run used it; every member required.
struct EvalFactSnapshotPayload {
    Text Category{};
    Text FactHash{};
    Text Fact{};
    std::int64_t RetainerGitHubId = 0;
    Text SourceSessionId{};
    Text SourceEvalRunId{};
    DateTimeOffset RetainedAt{};
};
Platform::Json::RecordContract<
    EvalFactSnapshotPayload, "Velmorant.Cli.Core.EvalFactSnapshotPayload", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalFactSnapshotPayload::Category, "Category", "category", Platform::Json::Required>,
    Platform::Json::Field<&EvalFactSnapshotPayload::FactHash, "FactHash", "fact_hash", Platform::Json::Required>,
    Platform::Json::Field<&EvalFactSnapshotPayload::Fact, "Fact", "fact", Platform::Json::Required>,
    Platform::Json::Field<&EvalFactSnapshotPayload::RetainerGitHubId, "RetainerGitHubId", "retainer_github_id",
                          Platform::Json::Required | Platform::Json::Renamed>,
    Platform::Json::Field<&EvalFactSnapshotPayload::SourceSessionId, "SourceSessionId", "source_session_id",
                          Platform::Json::Required>,
    Platform::Json::Field<&EvalFactSnapshotPayload::SourceEvalRunId, "SourceEvalRunId", "source_eval_run_id",
                          Platform::Json::Required>,
    Platform::Json::Field<&EvalFactSnapshotPayload::RetainedAt, "RetainedAt", "retained_at", Platform::Json::Required>>
JsonContractOf(const EvalFactSnapshotPayload*);

// The aggregated result of one evaluation run, posted to the server.
struct SessionEvalCompletedPayload {
    Text EvalRunId{};
    Text JudgeModel{};
    List<Ref<EvalCategoryResult>> Categories = MakeList<Ref<EvalCategoryResult>>();
    std::int32_t OverallScore = 0;
    Text Summary{};
    Ref<EvalRetrospective> Retrospective{};
    List<Ref<EvalFactSnapshotPayload>> FactsUsed = MakeList<Ref<EvalFactSnapshotPayload>>();
};
Platform::Json::RecordContract<
    SessionEvalCompletedPayload, "Velmorant.Cli.Core.SessionEvalCompletedPayload",
    Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&SessionEvalCompletedPayload::EvalRunId, "EvalRunId", "eval_run_id",
                          Platform::Json::Required>,
    Platform::Json::Field<&SessionEvalCompletedPayload::JudgeModel, "JudgeModel", "judge_model",
                          Platform::Json::Required>,
    Platform::Json::Field<&SessionEvalCompletedPayload::Categories, "Categories", "categories">,
    Platform::Json::Field<&SessionEvalCompletedPayload::OverallScore, "OverallScore", "overall_score",
                          Platform::Json::Required>,
    Platform::Json::Field<&SessionEvalCompletedPayload::Summary, "Summary", "summary", Platform::Json::Required>,
    Platform::Json::Field<&SessionEvalCompletedPayload::Retrospective, "Retrospective", "retrospective">,
    Platform::Json::Field<&SessionEvalCompletedPayload::FactsUsed, "FactsUsed", "facts_used">>
JsonContractOf(const SessionEvalCompletedPayload*);

}  // namespace Velmorant::Cli::Core
