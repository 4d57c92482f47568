// Evaluation progress notifications the daemon relays to the server, one hub method each.
// Immutable values; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// The run's context was fetched and the run begins.
struct EvalStarted {
    Text EvalRunId{};
    Text SessionId{};
    Text JudgeModel{};
    std::int32_t TotalQuestions = 0;
};
Platform::Json::RecordContract<EvalStarted, "Velmorant.Cli.Core.EvalStarted", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalStarted::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalStarted::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalStarted::JudgeModel, "JudgeModel">,
                               Platform::Json::Field<&EvalStarted::TotalQuestions, "TotalQuestions">>
JsonContractOf(const EvalStarted*);

// One judge question is being put.
struct EvalQuestionStarted {
    Text EvalRunId{};
    Text SessionId{};
    std::int32_t Index = 0;
    std::int32_t Total = 0;
    Text Category{};
    Text QuestionId{};
};
Platform::Json::RecordContract<EvalQuestionStarted, "Velmorant.Cli.Core.EvalQuestionStarted",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalQuestionStarted::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalQuestionStarted::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalQuestionStarted::Index, "Index">,
                               Platform::Json::Field<&EvalQuestionStarted::Total, "Total">,
                               Platform::Json::Field<&EvalQuestionStarted::Category, "Category">,
                               Platform::Json::Field<&EvalQuestionStarted::QuestionId, "QuestionId">>
JsonContractOf(const EvalQuestionStarted*);

// The judge gave a verdict on one question.
struct EvalQuestionCompleted {
    Text EvalRunId{};
    Text SessionId{};
    std::int32_t Index = 0;
    std::int32_t Total = 0;
    Text Category{};
    Text QuestionId{};
    std::int32_t Score = 0;
    Text Verdict{};
};
Platform::Json::RecordContract<EvalQuestionCompleted, "Velmorant.Cli.Core.EvalQuestionCompleted",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalQuestionCompleted::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalQuestionCompleted::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalQuestionCompleted::Index, "Index">,
                               Platform::Json::Field<&EvalQuestionCompleted::Total, "Total">,
                               Platform::Json::Field<&EvalQuestionCompleted::Category, "Category">,
                               Platform::Json::Field<&EvalQuestionCompleted::QuestionId, "QuestionId">,
                               Platform::Json::Field<&EvalQuestionCompleted::Score, "Score">,
                               Platform::Json::Field<&EvalQuestionCompleted::Verdict, "Verdict">>
JsonContractOf(const EvalQuestionCompleted*);

// No verdict was obtained for one question.
struct EvalQuestionFailed {
    Text EvalRunId{};
    Text SessionId{};
    std::int32_t Index = 0;
    std::int32_t Total = 0;
    Text Category{};
    Text QuestionId{};
    Text Reason{};
};
Platform::Json::RecordContract<EvalQuestionFailed, "Velmorant.Cli.Core.EvalQuestionFailed",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalQuestionFailed::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalQuestionFailed::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalQuestionFailed::Index, "Index">,
                               Platform::Json::Field<&EvalQuestionFailed::Total, "Total">,
                               Platform::Json::Field<&EvalQuestionFailed::Category, "Category">,
                               Platform::Json::Field<&EvalQuestionFailed::QuestionId, "QuestionId">,
                               Platform::Json::Field<&EvalQuestionFailed::Reason, "Reason">>
JsonContractOf(const EvalQuestionFailed*);

// The run's result was posted to the server.
struct EvalFinished {
    Text EvalRunId{};
    Text SessionId{};
    std::int32_t OverallScore = 0;
    Text Summary{};
};
Platform::Json::RecordContract<EvalFinished, "Velmorant.Cli.Core.EvalFinished", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalFinished::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalFinished::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalFinished::OverallScore, "OverallScore">,
                               Platform::Json::Field<&EvalFinished::Summary, "Summary">>
JsonContractOf(const EvalFinished*);

// Preparing or finishing the run failed.
struct EvalFailed {
    Text EvalRunId{};
    Text SessionId{};
    Text Reason{};
};
Platform::Json::RecordContract<EvalFailed, "Velmorant.Cli.Core.EvalFailed", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalFailed::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalFailed::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalFailed::Reason, "Reason">>
JsonContractOf(const EvalFailed*);

// A retrospective notification that carries only the two ids, one record per full name. The
// retrospective notifications put the session id first.
template <Platform::Json::FixedString FullName>
struct EvalRetrospectiveNotice {
    Text SessionId{};
    Text EvalRunId{};
};
template <Platform::Json::FixedString FullName>
Platform::Json::RecordContract<EvalRetrospectiveNotice<FullName>, FullName, Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalRetrospectiveNotice<FullName>::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalRetrospectiveNotice<FullName>::EvalRunId, "EvalRunId">>
JsonContractOf(const EvalRetrospectiveNotice<FullName>*);

// The closing retrospective is asked for.
using EvalRetrospectiveStarted = EvalRetrospectiveNotice<"Velmorant.Cli.Core.EvalRetrospectiveStarted">;

// The retrospective was obtained (its content travels in the posted result).
using EvalRetrospectiveCompleted = EvalRetrospectiveNotice<"Velmorant.Cli.Core.EvalRetrospectiveCompleted">;

// No retrospective was obtained; the run goes on without one.
struct EvalRetrospectiveFailed {
    Text SessionId{};
    Text EvalRunId{};
    Text Reason{};
};
Platform::Json::RecordContract<EvalRetrospectiveFailed, "Velmorant.Cli.Core.EvalRetrospectiveFailed",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&EvalRetrospectiveFailed::SessionId, "SessionId">,
                               Platform::Json::Field<&EvalRetrospectiveFailed::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&EvalRetrospectiveFailed::Reason, "Reason">>
JsonContractOf(const EvalRetrospectiveFailed*);

}  // namespace Velmorant::Cli::Core
