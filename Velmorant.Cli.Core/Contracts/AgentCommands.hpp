// Records the server sends to drive agents: launch, input, resize, repository lookup, and its
// answer to a permission request. Immutable values; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// Kind of a launch. Read leniently (numbers kept as they are, names in any letter case, comma
// lists or-ed) and written as the exact member name, or as a number when it names no member.
enum class LaunchKind : std::int32_t {
    Default = 0,
    Review = 1,
};

struct LaunchKindConverter {
    static std::string_view TypeName() { return "Velmorant.Cli.Core.LaunchKind"; }
    static void Write(Platform::Json::JsonWriter& writer, LaunchKind value);
    static LaunchKind Read(Platform::Json::ReadContext& context);
    static bool Equal(LaunchKind a, LaunchKind b) { return a == b; }
    static bool IsNull(LaunchKind) { return false; }
    static void AppendText(std::string& out, LaunchKind value);
};
LaunchKindConverter JsonConverterOf(const LaunchKind*);

// The pull request that a review launch works on.
struct ReviewLaunchInfo {
    Text Owner{};
    Text Repo{};
    std::int32_t PrNumber = 0;
};
Platform::Json::RecordContract<
    ReviewLaunchInfo, "Velmorant.Cli.Core.ReviewLaunchInfo", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&ReviewLaunchInfo::Owner, "Owner">, Platform::Json::Field<&ReviewLaunchInfo::Repo, "Repo">,
    Platform::Json::Field<&ReviewLaunchInfo::PrNumber, "PrNumber">>
JsonContractOf(const ReviewLaunchInfo*);

// Argument of the hub method "LaunchAgent": start one coding agent. Checked by the daemon
// before anything starts; the members are as the server sent them.
struct LaunchAgentCommand {
    Text AgentId{};
    Text Prompt{};
    Text Model{};
    Text Effort{};
    Text RepoPath{};
    List<Text> Tools{};
    List<Text> AttachmentIds{};
    Text Vendor{};
    LaunchKind Kind = LaunchKind::Default;
    std::optional<ReviewLaunchInfo> Review{};
    Text BaseRef{};
};
Platform::Json::RecordContract<LaunchAgentCommand, "Velmorant.Cli.Core.LaunchAgentCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&LaunchAgentCommand::AgentId, "AgentId">,
                               Platform::Json::Field<&LaunchAgentCommand::Prompt, "Prompt">,
                               Platform::Json::Field<&LaunchAgentCommand::Model, "Model">,
                               Platform::Json::Field<&LaunchAgentCommand::Effort, "Effort">,
                               Platform::Json::Field<&LaunchAgentCommand::RepoPath, "RepoPath">,
                               Platform::Json::Field<&LaunchAgentCommand::Tools, "Tools">,
                               Platform::Json::Field<&LaunchAgentCommand::AttachmentIds, "AttachmentIds">,
                               Platform::Json::Field<&LaunchAgentCommand::Vendor, "Vendor">,
                               Platform::Json::Field<&LaunchAgentCommand::Kind, "Kind">,
                               Platform::Json::Field<&LaunchAgentCommand::Review, "Review">,
                               Platform::Json::Field<&LaunchAgentCommand::BaseRef, "BaseRef">>
JsonContractOf(const LaunchAgentCommand*);

// Argument of "SendInput": text to type into a running agent.
struct SendInputCommand {
    ::Platform::Json::Text AgentId{};
    ::Platform::Json::Text Text{};
    List<::Platform::Json::Text> AttachmentIds{};
};
Platform::Json::RecordContract<SendInputCommand, "Velmorant.Cli.Core.SendInputCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&SendInputCommand::AgentId, "AgentId">,
                               Platform::Json::Field<&SendInputCommand::Text, "Text">,
                               Platform::Json::Field<&SendInputCommand::AttachmentIds, "AttachmentIds">>
JsonContractOf(const SendInputCommand*);

// Argument of "ResizeTerminal": the new size of an agent's terminal in cells.
struct ResizeTerminalCommand {
    Text AgentId{};
    std::int32_t Cols = 0;
    std::int32_t Rows = 0;
};
Platform::Json::RecordContract<ResizeTerminalCommand, "Velmorant.Cli.Core.ResizeTerminalCommand",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&ResizeTerminalCommand::AgentId, "AgentId">,
                               Platform::Json::Field<&ResizeTerminalCommand::Cols, "Cols">,
                               Platform::Json::Field<&ResizeTerminalCommand::Rows, "Rows">>
JsonContractOf(const ResizeTerminalCommand*);

// Argument of "FindRepoForRemote"; a null CandidatePaths means none.
struct FindRepoForRemoteRequest {
    Text Owner{};
    Text Repo{};
    List<Text> CandidatePaths{};
};
Platform::Json::RecordContract<FindRepoForRemoteRequest, "Velmorant.Cli.Core.FindRepoForRemoteRequest",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&FindRepoForRemoteRequest::Owner, "Owner">,
                               Platform::Json::Field<&FindRepoForRemoteRequest::Repo, "Repo">,
                               Platform::Json::Field<&FindRepoForRemoteRequest::CandidatePaths, "CandidatePaths">>
JsonContractOf(const FindRepoForRemoteRequest*);

// Result of "RequestPermission". The two raw members are passed on unread.
struct PermissionDecision {
    Text Behavior{};
    std::optional<RawJson> ApplyPermissions{};
    std::optional<RawJson> UpdatedInput{};
};
Platform::Json::RecordContract<PermissionDecision, "Velmorant.Cli.Core.PermissionDecision",
                               Platform::Json::RecordKind::Value,
                               Platform::Json::Field<&PermissionDecision::Behavior, "Behavior">,
                               Platform::Json::Field<&PermissionDecision::ApplyPermissions, "ApplyPermissions">,
                               Platform::Json::Field<&PermissionDecision::UpdatedInput, "UpdatedInput">>
JsonContractOf(const PermissionDecision*);

}  // namespace Velmorant::Cli::Core
