// Records the daemon sends to the server about itself and its agents over the hub.
// Immutable values; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include <string_view>

namespace Velmorant::Cli::Core {

// Argument of "DaemonConnect": the daemon's registration, sent at every (re)connection.
struct DaemonConnect {
    Text Name{};
    Text Platform{};
    List<Text> RepoPaths{};
    std::int32_t MaxAgents = 0;
    List<Text> LiveAgentIds{};
    Text InstanceId{};
    Text Version{};
    List<Text> SupportedVendors{};
};
Platform::Json::RecordContract<DaemonConnect, "Velmorant.Cli.Core.DaemonConnect", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&DaemonConnect::Name, "Name">,
                               Platform::Json::Field<&DaemonConnect::Platform, "Platform">,
                               Platform::Json::Field<&DaemonConnect::RepoPaths, "RepoPaths">,
                               Platform::Json::Field<&DaemonConnect::MaxAgents, "MaxAgents">,
                               Platform::Json::Field<&DaemonConnect::LiveAgentIds, "LiveAgentIds">,
                               Platform::Json::Field<&DaemonConnect::InstanceId, "InstanceId">,
                               Platform::Json::Field<&DaemonConnect::Version, "Version">,
                               Platform::Json::Field<&DaemonConnect::SupportedVendors, "SupportedVendors">>
JsonContractOf(const DaemonConnect*);

// Argument of "AgentRegistered": a hosted agent has started.
struct AgentRegistered {
    Text AgentId{};
    Text Prompt{};
    Text Model{};
    Text Effort{};
    Text RepoPath{};
};
Platform::Json::RecordContract<AgentRegistered, "Velmorant.Cli.Core.AgentRegistered", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&AgentRegistered::AgentId, "AgentId">,
                               Platform::Json::Field<&AgentRegistered::Prompt, "Prompt">,
                               Platform::Json::Field<&AgentRegistered::Model, "Model">,
                               Platform::Json::Field<&AgentRegistered::Effort, "Effort">,
                               Platform::Json::Field<&AgentRegistered::RepoPath, "RepoPath">>
JsonContractOf(const AgentRegistered*);

// Argument of "AgentStatusChanged": "Starting", "Running", "Completed" or "Failed".
struct AgentStatusChanged {
    Text AgentId{};
    Text Status{};
    Text SessionId{};
};
Platform::Json::RecordContract<AgentStatusChanged, "Velmorant.Cli.Core.AgentStatusChanged",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&AgentStatusChanged::AgentId, "AgentId">,
                               Platform::Json::Field<&AgentStatusChanged::Status, "Status">,
                               Platform::Json::Field<&AgentStatusChanged::SessionId, "SessionId">>
JsonContractOf(const AgentStatusChanged*);

// Argument of "AgentUnregistered": the agent and its worktree are gone.
struct AgentUnregistered {
    Text AgentId{};
};
Platform::Json::RecordContract<AgentUnregistered, "Velmorant.Cli.Core.AgentUnregistered",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&AgentUnregistered::AgentId, "AgentId">>
JsonContractOf(const AgentUnregistered*);

// Argument of "LaunchFailed": a launch was refused or failed.
struct LaunchFailed {
    Text AgentId{};
    Text Reason{};
};
Platform::Json::RecordContract<LaunchFailed, "Velmorant.Cli.Core.LaunchFailed", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&LaunchFailed::AgentId, "AgentId">,
                               Platform::Json::Field<&LaunchFailed::Reason, "Reason">>
JsonContractOf(const LaunchFailed*);

// Argument of "SendTerminalOutput": one chunk of terminal output, exactly as one read of
// the pseudo-terminal returned it, in standard padded Base64.
struct TerminalOutput {
    Text AgentId{};
    Text Base64Data{};

    // The chunk's bytes are never decoded as text: a chunk may end inside a character.
    static TerminalOutput FromChunk(Text agentId, std::string_view chunk);
};
Platform::Json::RecordContract<TerminalOutput, "Velmorant.Cli.Core.TerminalOutput", Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&TerminalOutput::AgentId, "AgentId">,
                               Platform::Json::Field<&TerminalOutput::Base64Data, "Base64Data">>
JsonContractOf(const TerminalOutput*);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string EncodeBase64(std::string_view bytes);

}  // namespace Velmorant::Cli::Core
