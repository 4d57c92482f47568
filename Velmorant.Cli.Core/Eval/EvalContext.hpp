// The evaluation material: a session's evaluation context, the judge questions and verdicts.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// One entry of a session's trace; members the server adds by kind are skipped on read.
struct EvalContextEntry {
    ::Platform::Json::Text Kind{};
    DateTimeOffset Timestamp{};
    ::Platform::Json::Text Text{};
    ::Platform::Json::Text Tool{};
};
Platform::Json::RecordContract<
    EvalContextEntry, "Velmorant.Cli.Core.EvalContextEntry", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalContextEntry::Kind, "Kind", "kind", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextEntry::Timestamp, "Timestamp", "timestamp", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextEntry::Text, "Text", "text">,
    Platform::Json::Field<&EvalContextEntry::Tool, "Tool", "tool">>
JsonContractOf(const EvalContextEntry*);

// What the server's compaction did to the trace's tool results.
struct EvalContextCompactionSummary {
    std::int32_t ThresholdBytes = 0;
    std::int32_t Entries = 0;
    std::int32_t ToolResultsTotal = 0;
    std::int32_t ToolResultsTruncated = 0;
    std::int64_t BytesSaved = 0;
};
Platform::Json::RecordContract<
    EvalContextCompactionSummary, "Velmorant.Cli.Core.EvalContextCompactionSummary",
    Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalContextCompactionSummary::ThresholdBytes, "ThresholdBytes", "threshold_bytes",
                          Platform::Json::Required>,
    Platform::Json::Field<&EvalContextCompactionSummary::Entries, "Entries", "entries", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextCompactionSummary::ToolResultsTotal, "ToolResultsTotal", "tool_results_total",
                          Platform::Json::Required>,
    Platform::Json::Field<&EvalContextCompactionSummary::ToolResultsTruncated, "ToolResultsTruncated",
                          "tool_results_truncated", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextCompactionSummary::BytesSaved, "BytesSaved", "bytes_saved",
                          Platform::Json::Required>>
JsonContractOf(const EvalContextCompactionSummary*);

// Body of the evaluation-context answer. Members declared required may still be null
// after a read (JSON null counts as present): users check them.
struct EvalContextResult {
    Text SessionId{};
    List<Text> SessionChain{};
    List<Ref<EvalContextEntry>> Trace{};
    Ref<EvalContextCompactionSummary> Compaction{};
};
Platform::Json::RecordContract<
    EvalContextResult, "Velmorant.Cli.Core.EvalContextResult", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalContextResult::SessionId, "SessionId", "session_id", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextResult::SessionChain, "SessionChain", "session_chain", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextResult::Trace, "Trace", "trace", Platform::Json::Required>,
    Platform::Json::Field<&EvalContextResult::Compaction, "Compaction", "compaction", Platform::Json::Required>>
JsonContractOf(const EvalContextResult*);

// One judge question.
struct EvalQuestionDto {
    ::Platform::Json::Text Category{};
    ::Platform::Json::Text Id{};
    ::Platform::Json::Text Text{};
    ::Platform::Json::Text Prompt{};
    bool NeedsTools = false;
};
Platform::Json::RecordContract<
    EvalQuestionDto, "Velmorant.Cli.Core.EvalQuestionDto", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalQuestionDto::Category, "Category", "category", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionDto::Id, "Id", "id", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionDto::Text, "Text", "text", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionDto::Prompt, "Prompt", "prompt", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionDto::NeedsTools, "NeedsTools", "needs_tools">>
JsonContractOf(const EvalQuestionDto*);

// The judge's verdict on one question; also read from the judge's own answer, whose
// "retain_fact" member is skipped.
struct EvalQuestionVerdict {
    Text Category{};
    Text QuestionId{};
    std::int32_t Score = 0;
    Text Verdict{};
    Text Finding{};
    Text Evidence{};
    Text Recommendation{};
    std::optional<std::int32_t> ToolsUsed{};
};
Platform::Json::RecordContract<
    EvalQuestionVerdict, "Velmorant.Cli.Core.EvalQuestionVerdict", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EvalQuestionVerdict::Category, "Category", "category", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionVerdict::QuestionId, "QuestionId", "question_id", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionVerdict::Score, "Score", "score", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionVerdict::Verdict, "Verdict", "verdict", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionVerdict::Finding, "Finding", "finding", Platform::Json::Required>,
    Platform::Json::Field<&EvalQuestionVerdict::Evidence, "Evidence", "evidence">,
    Platform::Json::Field<&EvalQuestionVerdict::Recommendation, "Recommendation", "recommendation">,
    Platform::Json::Field<&EvalQuestionVerdict::ToolsUsed, "ToolsUsed", "tools_used">>
JsonContractOf(const EvalQuestionVerdict*);

}  // namespace Velmorant::Cli::Core
