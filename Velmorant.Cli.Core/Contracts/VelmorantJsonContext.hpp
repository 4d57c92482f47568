// The contract table: every record, list and primitive that crosses a boundary, under the own
// profile (Default) and the hub profile (Hub). Built at compile time and never changed: safe from
// any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"
#include "Velmorant.Cli.Core/Auth/AuthContracts.hpp"
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "Velmorant.Cli.Core/Eval/EvalCommands.hpp"
#include "Velmorant.Cli.Core/Eval/EvalContext.hpp"
#include "Velmorant.Cli.Core/Eval/EvalOutcome.hpp"
#include "Velmorant.Cli.Core/Eval/EvalProgress.hpp"
#include "Velmorant.Cli.Core/Contracts/RecapContracts.hpp"
#include "Velmorant.Cli.Core/Contracts/RepoEntry.hpp"
#include "Velmorant.Cli.Core/Contracts/SummaryPayloads.hpp"
#include "Velmorant.Cli.Core/Contracts/TranscriptContracts.hpp"
#include "platform/json/Contract.hpp"

namespace Velmorant::Cli::Core {

namespace ContractTableDetail {
template <class... T>
struct TypeList {};
template <class T, class List>
struct Contains;
template <class T, class... U>
struct Contains<T, TypeList<U...>> : std::bool_constant<(std::is_same_v<T, U> || ...)> {};

// The C++ types of the table's entries (several entries share one type: every list shape of
// one element type is the same List<X>).
using EntryTypes =
    TypeList<::Velmorant::Cli::Core::ReviewLaunchInfo, ::Velmorant::Cli::Core::LaunchAgentCommand,
             ::Velmorant::Cli::Core::SendInputCommand, ::Velmorant::Cli::Core::ResizeTerminalCommand,
             ::Velmorant::Cli::Core::FindRepoForRemoteRequest, ::Velmorant::Cli::Core::PermissionDecision,
             ::Velmorant::Cli::Core::DaemonConnect, ::Velmorant::Cli::Core::AgentRegistered,
             ::Velmorant::Cli::Core::AgentStatusChanged, ::Velmorant::Cli::Core::AgentUnregistered,
             ::Velmorant::Cli::Core::LaunchFailed, ::Velmorant::Cli::Core::TerminalOutput,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStarted>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStopped>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunHeartbeat>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EndAgentSessionResult>,
             ::Velmorant::Cli::Core::PrepareEvalCommand, ::Velmorant::Cli::Core::RunQuestionCommand,
             ::Velmorant::Cli::Core::FinalizeEvalCommand, ::Velmorant::Cli::Core::CancelEvalCommand,
             ::Velmorant::Cli::Core::PrepareResult, ::Velmorant::Cli::Core::QuestionResult,
             ::Velmorant::Cli::Core::FinalizeResult, ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextCompactionSummary>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextResult>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalRetrospective>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFactPayload>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::SessionEvalCompletedPayload>,
             ::Velmorant::Cli::Core::EvalStarted, ::Velmorant::Cli::Core::EvalQuestionStarted,
             ::Velmorant::Cli::Core::EvalQuestionCompleted, ::Velmorant::Cli::Core::EvalQuestionFailed,
             ::Velmorant::Cli::Core::EvalFinished, ::Velmorant::Cli::Core::EvalFailed,
             ::Velmorant::Cli::Core::EvalRetrospectiveStarted, ::Velmorant::Cli::Core::EvalRetrospectiveCompleted,
             ::Velmorant::Cli::Core::EvalRetrospectiveFailed, ::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::GitCacheEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::RepositoryPayload>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::SessionTitlePayload>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::WhatsDonePayload>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::TranscriptBatch>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::StoredTokens>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthDiscoveryResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0TokenResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::RefreshTokenRequest>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0IdTokenClaims>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthErrorResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubCodeExchangeRequest>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubDeviceCodeResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubTokenResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::ProxyConfigResponse>,
             ::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeRequest>,
             ::Velmorant::Cli::Core::LaunchKind, std::optional<::Velmorant::Cli::Core::ReviewLaunchInfo>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>,
             ::Platform::Json::List<std::int32_t>, ::Platform::Json::List<::Platform::Json::Text>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>,
             ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>, bool, std::int32_t,
             std::optional<std::int32_t>, std::int64_t, std::optional<std::int64_t>, ::Platform::Json::Text,
             ::Platform::Json::DateTimeOffset, std::optional<::Platform::Json::DateTimeOffset>,
             ::Platform::Json::RawJson, std::optional<::Platform::Json::RawJson>>;
}  // namespace ContractTableDetail

template <class T>
concept ContractTableEntry = ContractTableDetail::Contains<T, ContractTableDetail::EntryTypes>::value;

class VelmorantJsonContext {
public:
    // Own profile: exact member names, default escaping, compact output.
    static const Platform::Json::JsonProfile& OwnProfile() noexcept;
    // Hub profile: member names matched without regard to ASCII letter case, minimal escaping.
    static const Platform::Json::JsonProfile& HubProfile() noexcept;

    static const VelmorantJsonContext& Default() noexcept;
    static const VelmorantJsonContext& Hub() noexcept;

    const Platform::Json::JsonProfile& Profile() const noexcept { return *profile_; }

    // Contract by type; a type without an entry does not compile.
    template <ContractTableEntry T>
    Platform::Json::JsonTypeInfo<T> For() const noexcept {
        return Platform::Json::JsonTypeInfo<T>(*profile_);
    }
    template <class T>
    static constexpr bool HasEntry = ContractTableEntry<T>;

    // Entries by name, for tools: reads one document as the entry and writes it back compactly
    // under the given profile (throws JsonException on a read failure).
    struct NamedEntry {
        std::string_view Name;
        std::string (*RoundTrip)(const Platform::Json::JsonProfile& profile, std::string_view json);
    };
    static std::span<const NamedEntry> Entries() noexcept;
    static const NamedEntry* FindEntry(std::string_view name) noexcept;

    // Typed accessors, one per entry.
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::ReviewLaunchInfo> ReviewLaunchInfo() const noexcept {
        return For<::Velmorant::Cli::Core::ReviewLaunchInfo>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::LaunchAgentCommand> LaunchAgentCommand() const noexcept {
        return For<::Velmorant::Cli::Core::LaunchAgentCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::SendInputCommand> SendInputCommand() const noexcept {
        return For<::Velmorant::Cli::Core::SendInputCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::ResizeTerminalCommand> ResizeTerminalCommand()
        const noexcept {
        return For<::Velmorant::Cli::Core::ResizeTerminalCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::FindRepoForRemoteRequest> FindRepoForRemoteRequest()
        const noexcept {
        return For<::Velmorant::Cli::Core::FindRepoForRemoteRequest>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::PermissionDecision> PermissionDecision() const noexcept {
        return For<::Velmorant::Cli::Core::PermissionDecision>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::DaemonConnect> DaemonConnect() const noexcept {
        return For<::Velmorant::Cli::Core::DaemonConnect>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::AgentRegistered> AgentRegistered() const noexcept {
        return For<::Velmorant::Cli::Core::AgentRegistered>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::AgentStatusChanged> AgentStatusChanged() const noexcept {
        return For<::Velmorant::Cli::Core::AgentStatusChanged>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::AgentUnregistered> AgentUnregistered() const noexcept {
        return For<::Velmorant::Cli::Core::AgentUnregistered>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::LaunchFailed> LaunchFailed() const noexcept {
        return For<::Velmorant::Cli::Core::LaunchFailed>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::TerminalOutput> TerminalOutput() const noexcept {
        return For<::Velmorant::Cli::Core::TerminalOutput>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStarted>> AgentRunStarted()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStarted>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStopped>> AgentRunStopped()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStopped>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunHeartbeat>> AgentRunHeartbeat()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunHeartbeat>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EndAgentSessionResult>>
    EndAgentSessionResult() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EndAgentSessionResult>>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::PrepareEvalCommand> PrepareEvalCommand() const noexcept {
        return For<::Velmorant::Cli::Core::PrepareEvalCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::RunQuestionCommand> RunQuestionCommand() const noexcept {
        return For<::Velmorant::Cli::Core::RunQuestionCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::FinalizeEvalCommand> FinalizeEvalCommand() const noexcept {
        return For<::Velmorant::Cli::Core::FinalizeEvalCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::CancelEvalCommand> CancelEvalCommand() const noexcept {
        return For<::Velmorant::Cli::Core::CancelEvalCommand>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::PrepareResult> PrepareResult() const noexcept {
        return For<::Velmorant::Cli::Core::PrepareResult>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::QuestionResult> QuestionResult() const noexcept {
        return For<::Velmorant::Cli::Core::QuestionResult>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::FinalizeResult> FinalizeResult() const noexcept {
        return For<::Velmorant::Cli::Core::FinalizeResult>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>> EvalContextEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextCompactionSummary>>
    EvalContextCompactionSummary() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextCompactionSummary>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextResult>> EvalContextResult()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextResult>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>> EvalQuestionDto()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>
    EvalQuestionVerdict() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalRetrospective>> EvalRetrospective()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalRetrospective>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>
    EvalCategoryResult() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFactPayload>> JudgeFactPayload()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFactPayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>> JudgeFact()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>
    EvalFactSnapshotPayload() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionEvalCompletedPayload>>
    SessionEvalCompletedPayload() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionEvalCompletedPayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalStarted> EvalStarted() const noexcept {
        return For<::Velmorant::Cli::Core::EvalStarted>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalQuestionStarted> EvalQuestionStarted() const noexcept {
        return For<::Velmorant::Cli::Core::EvalQuestionStarted>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalQuestionCompleted> EvalQuestionCompleted()
        const noexcept {
        return For<::Velmorant::Cli::Core::EvalQuestionCompleted>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalQuestionFailed> EvalQuestionFailed() const noexcept {
        return For<::Velmorant::Cli::Core::EvalQuestionFailed>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalFinished> EvalFinished() const noexcept {
        return For<::Velmorant::Cli::Core::EvalFinished>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalFailed> EvalFailed() const noexcept {
        return For<::Velmorant::Cli::Core::EvalFailed>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalRetrospectiveStarted> EvalRetrospectiveStarted()
        const noexcept {
        return For<::Velmorant::Cli::Core::EvalRetrospectiveStarted>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalRetrospectiveCompleted> EvalRetrospectiveCompleted()
        const noexcept {
        return For<::Velmorant::Cli::Core::EvalRetrospectiveCompleted>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::EvalRetrospectiveFailed> EvalRetrospectiveFailed()
        const noexcept {
        return For<::Velmorant::Cli::Core::EvalRetrospectiveFailed>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>> RepoEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::GitCacheEntry>> GitCacheEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::GitCacheEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::RepositoryPayload>> RepositoryPayload()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::RepositoryPayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionTitlePayload>>
    SessionTitlePayload() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionTitlePayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::WhatsDonePayload>> WhatsDonePayload()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::WhatsDonePayload>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::TranscriptBatch>> TranscriptBatch()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::TranscriptBatch>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>> ErrorEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>> RecapEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>> RepoRecapEntry()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::StoredTokens>> StoredTokens()
        const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::StoredTokens>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthDiscoveryResponse>>
    AuthDiscoveryResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthDiscoveryResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0TokenResponse>>
    Auth0TokenResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0TokenResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::RefreshTokenRequest>>
    RefreshTokenRequest() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::RefreshTokenRequest>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeResponse>>
    TokenExchangeResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0IdTokenClaims>>
    Auth0IdTokenClaims() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0IdTokenClaims>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthErrorResponse>>
    AuthErrorResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthErrorResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>
    DiscoveredTenant() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubCodeExchangeRequest>>
    GitHubCodeExchangeRequest() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubCodeExchangeRequest>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubDeviceCodeResponse>>
    GitHubDeviceCodeResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubDeviceCodeResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubTokenResponse>>
    GitHubTokenResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubTokenResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::ProxyConfigResponse>>
    ProxyConfigResponse() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::ProxyConfigResponse>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeRequest>>
    TokenExchangeRequest() const noexcept {
        return For<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeRequest>>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::LaunchKind> LaunchKind() const noexcept {
        return For<::Velmorant::Cli::Core::LaunchKind>();
    }
    ::Platform::Json::JsonTypeInfo<std::optional<::Velmorant::Cli::Core::ReviewLaunchInfo>> NullableReviewLaunchInfo()
        const noexcept {
        return For<std::optional<::Velmorant::Cli::Core::ReviewLaunchInfo>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>>
    DiscoveredTenantArray() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>
    EvalQuestionDtoArray() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>>
    RepoEntryArray() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<std::int32_t>> Int32Array() const noexcept {
        return For<::Platform::Json::List<std::int32_t>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Text>> StringArray() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Text>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>>
    ListErrorEntry() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>>
    ListEvalCategoryResult() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>>
    ListEvalContextEntry() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>>
    ListEvalFactSnapshotPayload() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>
    ListEvalQuestionVerdict() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>>
    ListJudgeFact() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>>
    ListRecapEntry() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>>
    ListRepoRecapEntry() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Text>> ListString() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Text>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>
    IReadOnlyListEvalQuestionDto() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>();
    }
    ::Platform::Json::JsonTypeInfo<
        ::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>
    IReadOnlyListEvalQuestionVerdict() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>();
    }
    ::Platform::Json::JsonTypeInfo<bool> Boolean() const noexcept { return For<bool>(); }
    ::Platform::Json::JsonTypeInfo<std::int32_t> Int32() const noexcept { return For<std::int32_t>(); }
    ::Platform::Json::JsonTypeInfo<std::optional<std::int32_t>> NullableInt32() const noexcept {
        return For<std::optional<std::int32_t>>();
    }
    ::Platform::Json::JsonTypeInfo<std::int64_t> Int64() const noexcept { return For<std::int64_t>(); }
    ::Platform::Json::JsonTypeInfo<std::optional<std::int64_t>> NullableInt64() const noexcept {
        return For<std::optional<std::int64_t>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Text> String() const noexcept {
        return For<::Platform::Json::Text>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::DateTimeOffset> DateTimeOffset() const noexcept {
        return For<::Platform::Json::DateTimeOffset>();
    }
    ::Platform::Json::JsonTypeInfo<std::optional<::Platform::Json::DateTimeOffset>> NullableDateTimeOffset()
        const noexcept {
        return For<std::optional<::Platform::Json::DateTimeOffset>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::RawJson> RawJson() const noexcept {
        return For<::Platform::Json::RawJson>();
    }
    ::Platform::Json::JsonTypeInfo<std::optional<::Platform::Json::RawJson>> NullableRawJson() const noexcept {
        return For<std::optional<::Platform::Json::RawJson>>();
    }

private:
    explicit constexpr VelmorantJsonContext(const Platform::Json::JsonProfile& profile) noexcept : profile_(&profile) {}

    const Platform::Json::JsonProfile* profile_;
};

// Contract by type under the own profile.
template <ContractTableEntry T>
Platform::Json::JsonTypeInfo<T> ContractFor() noexcept {
    return VelmorantJsonContext::Default().For<T>();
}

}  // namespace Velmorant::Cli::Core
