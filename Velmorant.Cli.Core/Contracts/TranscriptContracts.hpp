// Transcript batch and error entries.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include "Velmorant.Cli.Core/Contracts/SummaryPayloads.hpp"

namespace Velmorant::Cli::Core {

// A batch of transcript lines of an agent session. Vendor is left out of the JSON when null.
struct TranscriptBatch {
    Text SessionId{};
    Text AgentId{};
    List<Text> Lines{};
    List<std::int32_t> LineNumbers{};
    Ref<RepositoryPayload> Repository{};
    Text Vendor{};
};
Platform::Json::RecordContract<
    TranscriptBatch, "Velmorant.Cli.Core.TranscriptBatch", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&TranscriptBatch::SessionId, "SessionId", "session_id", Platform::Json::Required>,
    Platform::Json::Field<&TranscriptBatch::AgentId, "AgentId", "agent_id">,
    Platform::Json::Field<&TranscriptBatch::Lines, "Lines", "lines", Platform::Json::Required>,
    Platform::Json::Field<&TranscriptBatch::LineNumbers, "LineNumbers", "line_numbers">,
    Platform::Json::Field<&TranscriptBatch::Repository, "Repository", "repository">,
    Platform::Json::Field<&TranscriptBatch::Vendor, "Vendor", "vendor", Platform::Json::OmitIfNull>>
JsonContractOf(const TranscriptBatch*);

// One failed tool call of a session.
struct ErrorEntry {
    Text SessionId{};
    Text SessionSlug{};
    Text AgentId{};
    std::int32_t EventNumber = 0;
    Text ToolName{};
    Text Error{};
    DateTimeOffset Timestamp{};
};
Platform::Json::RecordContract<ErrorEntry, "Velmorant.Cli.Core.ErrorEntry", Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&ErrorEntry::SessionId, "SessionId">,
                               Platform::Json::Field<&ErrorEntry::SessionSlug, "SessionSlug">,
                               Platform::Json::Field<&ErrorEntry::AgentId, "AgentId">,
                               Platform::Json::Field<&ErrorEntry::EventNumber, "EventNumber">,
                               Platform::Json::Field<&ErrorEntry::ToolName, "ToolName">,
                               Platform::Json::Field<&ErrorEntry::Error, "Error">,
                               Platform::Json::Field<&ErrorEntry::Timestamp, "Timestamp">>
JsonContractOf(const ErrorEntry*);

}  // namespace Velmorant::Cli::Core
