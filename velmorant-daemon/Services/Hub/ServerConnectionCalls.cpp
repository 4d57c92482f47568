// The daemon-to-server calls of ServerConnection: each wrapper fills its record and hands it to
// the one typed call. Failures of the hub client reach the caller; see ServerConnection.hpp.
#include "velmorant-daemon/Services/Hub/HubArgumentJson.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Core::VelmorantJsonContext;
using Platform::Async::CancelToken;
using Platform::SignalR::HubArguments;

namespace {

asio::awaitable<void> DiscardResultAsync(asio::awaitable<Core::RawJson> call) { co_await std::move(call); }

}  // namespace

// Not coroutines: the hub client puts the message on its write queue during the call itself, so
// calls made one after another go out in that order even when their awaitables are awaited later
// or on other threads (an agent's "Running" before its first output).
asio::awaitable<Core::RawJson> ServerConnection::InvokeAsync(std::string_view method, HubArguments arguments,
                                                             CancelToken token, Platform::SignalR::QueuePlace place) {
    return hub_->InvokeAsync(std::string(method), std::move(arguments), std::move(token), place);
}

asio::awaitable<Core::RawJson> ServerConnection::InvokeAsync(std::string_view method, HubArguments arguments) {
    return InvokeAsync(method, std::move(arguments), Stopping());
}

template <class Record>
asio::awaitable<void> ServerConnection::CallAsync(CallKind kind, std::string_view method, Record record) {
    HubArguments arguments{Argument(record)};
    if (kind == CallKind::Invoke) return DiscardResultAsync(InvokeAsync(method, std::move(arguments)));
    return hub_->SendAsync(std::string(method), std::move(arguments), Stopping());
}

asio::awaitable<Core::PermissionDecision> ServerConnection::RequestPermissionAsync(Text sessionId, Text toolName,
                                                                                   Core::RawJson toolInput,
                                                                                   Core::RawJson permissionSuggestions,
                                                                                   CancelToken token) {
    HubArguments arguments{Argument(sessionId), Argument(toolName), std::move(toolInput),
                           std::move(permissionSuggestions)};
    auto result = co_await InvokeAsync("RequestPermission", std::move(arguments), std::move(token));
    co_return VelmorantJsonContext::Hub().PermissionDecision().Deserialize(result.Text());
}

asio::awaitable<Core::Ref<Core::EndAgentSessionResult>> ServerConnection::EndAgentSessionAsync(Text agentId,
                                                                                               Text reason) {
    HubArguments arguments{Argument(agentId), Argument(reason)};
    auto result = co_await InvokeAsync("EndAgentSession", std::move(arguments));
    co_return VelmorantJsonContext::Hub().EndAgentSessionResult().Deserialize(result.Text());
}

// ---- One record each ------------------------------------------------------------------------

asio::awaitable<void> ServerConnection::AgentRegisteredAsync(Text agentId, Text prompt, Text model, Text effort,
                                                             Text repoPath) {
    return CallAsync(CallKind::Invoke, "AgentRegistered",
                     Core::AgentRegistered{std::move(agentId), std::move(prompt), std::move(model), std::move(effort),
                                           std::move(repoPath)});
}

asio::awaitable<void> ServerConnection::AgentStatusChangedAsync(Text agentId, Text status, Text sessionId) {
    return CallAsync(CallKind::Invoke, "AgentStatusChanged",
                     Core::AgentStatusChanged{std::move(agentId), std::move(status), std::move(sessionId)});
}

asio::awaitable<void> ServerConnection::AgentUnregisteredAsync(Text agentId) {
    return CallAsync(CallKind::Invoke, "AgentUnregistered", Core::AgentUnregistered{std::move(agentId)});
}

asio::awaitable<void> ServerConnection::LaunchFailedAsync(Text agentId, Text reason) {
    return CallAsync(CallKind::Invoke, "LaunchFailed", Core::LaunchFailed{std::move(agentId), std::move(reason)});
}

asio::awaitable<void> ServerConnection::SendTerminalOutputAsync(Text agentId, Text base64Data) {
    return CallAsync(CallKind::Send, "SendTerminalOutput",
                     Core::TerminalOutput{std::move(agentId), std::move(base64Data)});
}

asio::awaitable<void> ServerConnection::EvalStartedAsync(Text evalRunId, Text sessionId, Text judgeModel,
                                                         std::int32_t totalQuestions) {
    return CallAsync(
        CallKind::Send, "EvalStarted",
        Core::EvalStarted{std::move(evalRunId), std::move(sessionId), std::move(judgeModel), totalQuestions});
}

asio::awaitable<void> ServerConnection::EvalQuestionStartedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                 std::int32_t total, Text category, Text questionId) {
    return CallAsync(CallKind::Send, "EvalQuestionStarted",
                     Core::EvalQuestionStarted{std::move(evalRunId), std::move(sessionId), index, total,
                                               std::move(category), std::move(questionId)});
}

asio::awaitable<void> ServerConnection::EvalQuestionCompletedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                   std::int32_t total, Text category, Text questionId,
                                                                   std::int32_t score, Text verdict) {
    return CallAsync(
        CallKind::Send, "EvalQuestionCompleted",
        Core::EvalQuestionCompleted{std::move(evalRunId), std::move(sessionId), index, total, std::move(category),
                                    std::move(questionId), score, std::move(verdict)});
}

asio::awaitable<void> ServerConnection::EvalQuestionFailedAsync(Text evalRunId, Text sessionId, std::int32_t index,
                                                                std::int32_t total, Text category, Text questionId,
                                                                Text reason) {
    return CallAsync(CallKind::Send, "EvalQuestionFailed",
                     Core::EvalQuestionFailed{std::move(evalRunId), std::move(sessionId), index, total,
                                              std::move(category), std::move(questionId), std::move(reason)});
}

asio::awaitable<void> ServerConnection::EvalFinishedAsync(Text evalRunId, Text sessionId, std::int32_t overallScore,
                                                          Text summary) {
    return CallAsync(CallKind::Send, "EvalFinished",
                     Core::EvalFinished{std::move(evalRunId), std::move(sessionId), overallScore, std::move(summary)});
}

asio::awaitable<void> ServerConnection::EvalFailedAsync(Text evalRunId, Text sessionId, Text reason) {
    return CallAsync(CallKind::Send, "EvalFailed",
                     Core::EvalFailed{std::move(evalRunId), std::move(sessionId), std::move(reason)});
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveStartedAsync(Text sessionId, Text evalRunId) {
    return CallAsync(CallKind::Send, "EvalRetrospectiveStarted",
                     Core::EvalRetrospectiveStarted{std::move(sessionId), std::move(evalRunId)});
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveCompletedAsync(Text sessionId, Text evalRunId) {
    return CallAsync(CallKind::Send, "EvalRetrospectiveCompleted",
                     Core::EvalRetrospectiveCompleted{std::move(sessionId), std::move(evalRunId)});
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveFailedAsync(Text sessionId, Text evalRunId, Text reason) {
    return CallAsync(CallKind::Send, "EvalRetrospectiveFailed",
                     Core::EvalRetrospectiveFailed{std::move(sessionId), std::move(evalRunId), std::move(reason)});
}

}  // namespace Velmorant::Cli::Daemon::Services
