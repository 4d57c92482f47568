// The two profiles and the table of entries by name. All constant after static initialisation.
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

namespace Velmorant::Cli::Core {
namespace {

constexpr Platform::Json::JsonProfile OwnSettings{Platform::Json::NameMatching::Exact,
                                                  Platform::Json::Escaping::Default, false};
constexpr Platform::Json::JsonProfile HubSettings{Platform::Json::NameMatching::IgnoreAsciiCase,
                                                  Platform::Json::Escaping::Minimal, false};

template <class T>
std::string RoundTrip(const Platform::Json::JsonProfile& profile, std::string_view json) {
    const Platform::Json::JsonTypeInfo<T> contract(profile);
    return contract.Serialize(contract.Deserialize(json));
}

constexpr VelmorantJsonContext::NamedEntry NamedEntries[] = {
    {"ReviewLaunchInfo", &RoundTrip<::Velmorant::Cli::Core::ReviewLaunchInfo>},
    {"LaunchAgentCommand", &RoundTrip<::Velmorant::Cli::Core::LaunchAgentCommand>},
    {"SendInputCommand", &RoundTrip<::Velmorant::Cli::Core::SendInputCommand>},
    {"ResizeTerminalCommand", &RoundTrip<::Velmorant::Cli::Core::ResizeTerminalCommand>},
    {"FindRepoForRemoteRequest", &RoundTrip<::Velmorant::Cli::Core::FindRepoForRemoteRequest>},
    {"PermissionDecision", &RoundTrip<::Velmorant::Cli::Core::PermissionDecision>},
    {"DaemonConnect", &RoundTrip<::Velmorant::Cli::Core::DaemonConnect>},
    {"AgentRegistered", &RoundTrip<::Velmorant::Cli::Core::AgentRegistered>},
    {"AgentStatusChanged", &RoundTrip<::Velmorant::Cli::Core::AgentStatusChanged>},
    {"AgentUnregistered", &RoundTrip<::Velmorant::Cli::Core::AgentUnregistered>},
    {"LaunchFailed", &RoundTrip<::Velmorant::Cli::Core::LaunchFailed>},
    {"TerminalOutput", &RoundTrip<::Velmorant::Cli::Core::TerminalOutput>},
    {"AgentRunStarted", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStarted>>},
    {"AgentRunStopped", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunStopped>>},
    {"AgentRunHeartbeat", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::AgentRunHeartbeat>>},
    {"EndAgentSessionResult", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EndAgentSessionResult>>},
    {"PrepareEvalCommand", &RoundTrip<::Velmorant::Cli::Core::PrepareEvalCommand>},
    {"RunQuestionCommand", &RoundTrip<::Velmorant::Cli::Core::RunQuestionCommand>},
    {"FinalizeEvalCommand", &RoundTrip<::Velmorant::Cli::Core::FinalizeEvalCommand>},
    {"CancelEvalCommand", &RoundTrip<::Velmorant::Cli::Core::CancelEvalCommand>},
    {"PrepareResult", &RoundTrip<::Velmorant::Cli::Core::PrepareResult>},
    {"QuestionResult", &RoundTrip<::Velmorant::Cli::Core::QuestionResult>},
    {"FinalizeResult", &RoundTrip<::Velmorant::Cli::Core::FinalizeResult>},
    {"EvalContextEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>},
    {"EvalContextCompactionSummary",
     &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextCompactionSummary>>},
    {"EvalContextResult", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextResult>>},
    {"EvalQuestionDto", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>},
    {"EvalQuestionVerdict", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>},
    {"EvalRetrospective", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalRetrospective>>},
    {"EvalCategoryResult", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>},
    {"JudgeFactPayload", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFactPayload>>},
    {"JudgeFact", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>},
    {"EvalFactSnapshotPayload", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>},
    {"SessionEvalCompletedPayload",
     &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionEvalCompletedPayload>>},
    {"EvalStarted", &RoundTrip<::Velmorant::Cli::Core::EvalStarted>},
    {"EvalQuestionStarted", &RoundTrip<::Velmorant::Cli::Core::EvalQuestionStarted>},
    {"EvalQuestionCompleted", &RoundTrip<::Velmorant::Cli::Core::EvalQuestionCompleted>},
    {"EvalQuestionFailed", &RoundTrip<::Velmorant::Cli::Core::EvalQuestionFailed>},
    {"EvalFinished", &RoundTrip<::Velmorant::Cli::Core::EvalFinished>},
    {"EvalFailed", &RoundTrip<::Velmorant::Cli::Core::EvalFailed>},
    {"EvalRetrospectiveStarted", &RoundTrip<::Velmorant::Cli::Core::EvalRetrospectiveStarted>},
    {"EvalRetrospectiveCompleted", &RoundTrip<::Velmorant::Cli::Core::EvalRetrospectiveCompleted>},
    {"EvalRetrospectiveFailed", &RoundTrip<::Velmorant::Cli::Core::EvalRetrospectiveFailed>},
    {"RepoEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>},
    {"GitCacheEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::GitCacheEntry>>},
    {"RepositoryPayload", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::RepositoryPayload>>},
    {"SessionTitlePayload", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::SessionTitlePayload>>},
    {"WhatsDonePayload", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::WhatsDonePayload>>},
    {"TranscriptBatch", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::TranscriptBatch>>},
    {"ErrorEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>},
    {"RecapEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>},
    {"RepoRecapEntry", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>},
    {"StoredTokens", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::StoredTokens>>},
    {"AuthDiscoveryResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthDiscoveryResponse>>},
    {"Auth0TokenResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0TokenResponse>>},
    {"RefreshTokenRequest", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::RefreshTokenRequest>>},
    {"TokenExchangeResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeResponse>>},
    {"Auth0IdTokenClaims", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::Auth0IdTokenClaims>>},
    {"AuthErrorResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::AuthErrorResponse>>},
    {"DiscoveredTenant", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>},
    {"GitHubCodeExchangeRequest",
     &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubCodeExchangeRequest>>},
    {"GitHubDeviceCodeResponse",
     &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubDeviceCodeResponse>>},
    {"GitHubTokenResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::GitHubTokenResponse>>},
    {"ProxyConfigResponse", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::ProxyConfigResponse>>},
    {"TokenExchangeRequest", &RoundTrip<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::TokenExchangeRequest>>},
    {"LaunchKind", &RoundTrip<::Velmorant::Cli::Core::LaunchKind>},
    {"NullableReviewLaunchInfo", &RoundTrip<std::optional<::Velmorant::Cli::Core::ReviewLaunchInfo>>},
    {"DiscoveredTenantArray",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::Auth::DiscoveredTenant>>>},
    {"EvalQuestionDtoArray",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>},
    {"RepoEntryArray", &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoEntry>>>},
    {"Int32Array", &RoundTrip<::Platform::Json::List<std::int32_t>>},
    {"StringArray", &RoundTrip<::Platform::Json::List<::Platform::Json::Text>>},
    {"ListErrorEntry", &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::ErrorEntry>>>},
    {"ListEvalCategoryResult",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalCategoryResult>>>},
    {"ListEvalContextEntry",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalContextEntry>>>},
    {"ListEvalFactSnapshotPayload",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalFactSnapshotPayload>>>},
    {"ListEvalQuestionVerdict",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>},
    {"ListJudgeFact", &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::JudgeFact>>>},
    {"ListRecapEntry", &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RecapEntry>>>},
    {"ListRepoRecapEntry",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::RepoRecapEntry>>>},
    {"ListString", &RoundTrip<::Platform::Json::List<::Platform::Json::Text>>},
    {"IReadOnlyListEvalQuestionDto",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionDto>>>},
    {"IReadOnlyListEvalQuestionVerdict",
     &RoundTrip<::Platform::Json::List<::Platform::Json::Ref<::Velmorant::Cli::Core::EvalQuestionVerdict>>>},
    {"Boolean", &RoundTrip<bool>},
    {"Int32", &RoundTrip<std::int32_t>},
    {"NullableInt32", &RoundTrip<std::optional<std::int32_t>>},
    {"Int64", &RoundTrip<std::int64_t>},
    {"NullableInt64", &RoundTrip<std::optional<std::int64_t>>},
    {"String", &RoundTrip<::Platform::Json::Text>},
    {"DateTimeOffset", &RoundTrip<::Platform::Json::DateTimeOffset>},
    {"NullableDateTimeOffset", &RoundTrip<std::optional<::Platform::Json::DateTimeOffset>>},
    {"RawJson", &RoundTrip<::Platform::Json::RawJson>},
    {"NullableRawJson", &RoundTrip<std::optional<::Platform::Json::RawJson>>}};

}  // namespace

const Platform::Json::JsonProfile& VelmorantJsonContext::OwnProfile() noexcept { return OwnSettings; }
const Platform::Json::JsonProfile& VelmorantJsonContext::HubProfile() noexcept { return HubSettings; }

const VelmorantJsonContext& VelmorantJsonContext::Default() noexcept {
    static constexpr VelmorantJsonContext context(OwnSettings);
    return context;
}

const VelmorantJsonContext& VelmorantJsonContext::Hub() noexcept {
    static constexpr VelmorantJsonContext context(HubSettings);
    return context;
}

std::span<const VelmorantJsonContext::NamedEntry> VelmorantJsonContext::Entries() noexcept { return NamedEntries; }

const VelmorantJsonContext::NamedEntry* VelmorantJsonContext::FindEntry(std::string_view name) noexcept {
    for (const auto& entry : NamedEntries) {
        if (entry.Name == name) return &entry;
    }
    return nullptr;
}

}  // namespace Velmorant::Cli::Core
