// Agent-run event data records, the envelope they are posted in, and the server's answer to the
// end of an agent session. Immutable records; the functions are pure and thread-safe.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include <string>
#include <variant>

namespace Velmorant::Cli::Core {

// Data of the "AgentRunStarted" event, posted once the server has acknowledged the agent.
struct AgentRunStarted {
    Text Prompt{};
    Text Model{};
    Text Effort{};
    Text RepoPath{};
    Text WorktreePath{};
    Text Vendor{};
};
Platform::Json::RecordContract<
    AgentRunStarted, "Velmorant.Cli.Core.AgentRunStarted", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&AgentRunStarted::Prompt, "Prompt">, Platform::Json::Field<&AgentRunStarted::Model, "Model">,
    Platform::Json::Field<&AgentRunStarted::Effort, "Effort">,
    Platform::Json::Field<&AgentRunStarted::RepoPath, "RepoPath">,
    Platform::Json::Field<&AgentRunStarted::WorktreePath, "WorktreePath">,
    Platform::Json::Field<&AgentRunStarted::Vendor, "Vendor">>
JsonContractOf(const AgentRunStarted*);

// Data of the "AgentRunStopped" event: reason "exited", "failed" or "user".
struct AgentRunStopped {
    Text Reason{};
    std::optional<std::int32_t> ExitCode{};
};
Platform::Json::RecordContract<AgentRunStopped, "Velmorant.Cli.Core.AgentRunStopped",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&AgentRunStopped::Reason, "Reason">,
                               Platform::Json::Field<&AgentRunStopped::ExitCode, "ExitCode">>
JsonContractOf(const AgentRunStopped*);

// Data of the "AgentRunHeartbeat" event, posted periodically for each live agent.
struct AgentRunHeartbeat {
    Text SessionId{};
};
Platform::Json::RecordContract<AgentRunHeartbeat, "Velmorant.Cli.Core.AgentRunHeartbeat",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&AgentRunHeartbeat::SessionId, "SessionId">>
JsonContractOf(const AgentRunHeartbeat*);

// Result of the hub invocation "EndAgentSession"; the server may answer null instead.
struct EndAgentSessionResult {
    bool GenerateWhatsDone = false;
    Text SessionId{};
};
Platform::Json::RecordContract<
    EndAgentSessionResult, "Velmorant.Cli.Core.EndAgentSessionResult", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&EndAgentSessionResult::GenerateWhatsDone, "GenerateWhatsDone", "generate_whats_done">,
    Platform::Json::Field<&EndAgentSessionResult::SessionId, "SessionId", "session_id">>
JsonContractOf(const EndAgentSessionResult*);

// The data of one agent-run event; its type names the event.
using AgentRunEventData = std::variant<Ref<AgentRunStarted>, Ref<AgentRunStopped>, Ref<AgentRunHeartbeat>>;

// {"event_type":"<record type name>","data":<the record under the own profile>} as a tree.
Platform::Json::JsonNode MakeAgentRunEventEnvelope(const AgentRunEventData& data);
// The envelope as compact text with the default escaping: the body of the event POST.
std::string SerializeAgentRunEvent(const AgentRunEventData& data);

}  // namespace Velmorant::Cli::Core
