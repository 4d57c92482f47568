// Evaluation requests from the server over the hub and the daemon's answers to them.
// Immutable values; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include "Velmorant.Cli.Core/Eval/EvalContext.hpp"
#include "Velmorant.Cli.Core/Eval/EvalOutcome.hpp"

namespace Velmorant::Cli::Core {

// Argument of "PrepareEval": fetch a session's evaluation context and hold it for the run.
struct PrepareEvalCommand {
    Text EvalRunId{};
    Text SessionId{};
    Text Model{};
    bool Chain = false;
    std::optional<std::int32_t> ThresholdBytes{};
    List<Ref<EvalQuestionDto>> Questions{};
};
Platform::Json::RecordContract<PrepareEvalCommand, "Velmorant.Cli.Core.PrepareEvalCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&PrepareEvalCommand::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&PrepareEvalCommand::SessionId, "SessionId">,
                               Platform::Json::Field<&PrepareEvalCommand::Model, "Model">,
                               Platform::Json::Field<&PrepareEvalCommand::Chain, "Chain">,
                               Platform::Json::Field<&PrepareEvalCommand::ThresholdBytes, "ThresholdBytes">,
                               Platform::Json::Field<&PrepareEvalCommand::Questions, "Questions">>
JsonContractOf(const PrepareEvalCommand*);

// Argument of "RunQuestion": put one judge question of a prepared run.
struct RunQuestionCommand {
    Text EvalRunId{};
    Ref<EvalQuestionDto> Question{};
    std::int32_t Index = 0;
    std::int32_t Total = 0;
};
Platform::Json::RecordContract<RunQuestionCommand, "Velmorant.Cli.Core.RunQuestionCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&RunQuestionCommand::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&RunQuestionCommand::Question, "Question">,
                               Platform::Json::Field<&RunQuestionCommand::Index, "Index">,
                               Platform::Json::Field<&RunQuestionCommand::Total, "Total">>
JsonContractOf(const RunQuestionCommand*);

// Argument of "FinalizeEval": aggregate the verdicts and post the result.
struct FinalizeEvalCommand {
    Text EvalRunId{};
    List<Ref<EvalQuestionVerdict>> Verdicts{};
    Text Model{};
};
Platform::Json::RecordContract<FinalizeEvalCommand, "Velmorant.Cli.Core.FinalizeEvalCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&FinalizeEvalCommand::EvalRunId, "EvalRunId">,
                               Platform::Json::Field<&FinalizeEvalCommand::Verdicts, "Verdicts">,
                               Platform::Json::Field<&FinalizeEvalCommand::Model, "Model">>
JsonContractOf(const FinalizeEvalCommand*);

// Argument of "CancelEval": drop a run's context; nothing is answered.
struct CancelEvalCommand {
    Text EvalRunId{};
};
Platform::Json::RecordContract<CancelEvalCommand, "Velmorant.Cli.Core.CancelEvalCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&CancelEvalCommand::EvalRunId, "EvalRunId">>
JsonContractOf(const CancelEvalCommand*);

// Answer to "PrepareEval".
struct PrepareResult {
    bool Success = false;
    Text Error{};
    Text CanonicalSessionId{};
    std::int32_t TraceEntries = 0;
    std::int32_t TraceChars = 0;
    std::int32_t ToolResultsTotal = 0;
    std::int32_t ToolResultsTruncated = 0;
    std::int64_t BytesSaved = 0;
};
Platform::Json::RecordContract<PrepareResult, "Velmorant.Cli.Core.PrepareResult", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&PrepareResult::Success, "Success">,
                               Platform::Json::Field<&PrepareResult::Error, "Error">,
                               Platform::Json::Field<&PrepareResult::CanonicalSessionId, "CanonicalSessionId">,
                               Platform::Json::Field<&PrepareResult::TraceEntries, "TraceEntries">,
                               Platform::Json::Field<&PrepareResult::TraceChars, "TraceChars">,
                               Platform::Json::Field<&PrepareResult::ToolResultsTotal, "ToolResultsTotal">,
                               Platform::Json::Field<&PrepareResult::ToolResultsTruncated, "ToolResultsTruncated">,
                               Platform::Json::Field<&PrepareResult::BytesSaved, "BytesSaved">>
JsonContractOf(const PrepareResult*);

// Answer to "RunQuestion".
struct QuestionResult {
    bool Success = false;
    Ref<EvalQuestionVerdict> Verdict{};
    Text Error{};
    std::int64_t InputTokens = 0;
    std::int64_t OutputTokens = 0;
};
Platform::Json::RecordContract<QuestionResult, "Velmorant.Cli.Core.QuestionResult", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&QuestionResult::Success, "Success">,
                               Platform::Json::Field<&QuestionResult::Verdict, "Verdict">,
                               Platform::Json::Field<&QuestionResult::Error, "Error">,
                               Platform::Json::Field<&QuestionResult::InputTokens, "InputTokens">,
                               Platform::Json::Field<&QuestionResult::OutputTokens, "OutputTokens">>
JsonContractOf(const QuestionResult*);

// Answer to "FinalizeEval".
struct FinalizeResult {
    bool Success = false;
    Text Error{};
    Ref<SessionEvalCompletedPayload> Aggregate{};
};
Platform::Json::RecordContract<FinalizeResult, "Velmorant.Cli.Core.FinalizeResult", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&FinalizeResult::Success, "Success">,
                               Platform::Json::Field<&FinalizeResult::Error, "Error">,
                               Platform::Json::Field<&FinalizeResult::Aggregate, "Aggregate">>
JsonContractOf(const FinalizeResult*);

}  // namespace Velmorant::Cli::Core
