// DaemonEvalObserver: the evaluation engine's progress for one request, logged under the runner's
// category and relayed to the server over the hub, one notification at a time in callback order.
// The engine calls it from one thread at a time; relays run in the background and may outlive the
// request (they hold what they need).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Eval/IEvalObserver.hpp"
#include "platform/async/SerialWorkQueue.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

namespace Velmorant::Cli::Daemon::Services {

class DaemonEvalObserver final : public Core::Eval::IEvalObserver {
public:
    using Text = Core::Text;
    using SendOperation = std::function<boost::asio::awaitable<void>()>;

    DaemonEvalObserver(std::shared_ptr<ServerConnection> connection, Text evalRunId, Text sessionId,
                       Platform::Log::Logger logger, boost::asio::any_io_executor executor);
    // Relays already started still go out, in order.
    ~DaemonEvalObserver() override;
    DaemonEvalObserver(const DaemonEvalObserver&) = delete;
    DaemonEvalObserver& operator=(const DaemonEvalObserver&) = delete;

    void OnInfo(const std::string& message) override;
    void OnStarted(const std::string& evalRunId, const Text& model, std::int32_t questionCount) override;
    void OnContextFetched(std::int32_t traceEntries, std::int32_t traceChars, std::int32_t toolResultsTotal,
                          std::int32_t toolResultsTruncated, std::int64_t bytesSaved) override;
    void OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                           const Text& questionId) override;
    void OnQuestionCompleted(std::int32_t index, std::int32_t total, const Core::EvalQuestionVerdict& verdict,
                             std::int64_t inputTokens, std::int64_t outputTokens) override;
    void OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category, const Text& questionId,
                          const std::string& reason) override;
    void OnFactRetained(const Text& category, const std::string& fact) override;
    void OnRetrospectiveStarted() override;
    void OnRetrospectiveCompleted(const Core::EvalRetrospective& retrospective) override;
    void OnRetrospectiveFailed(const std::string& reason) override;
    void OnFinished(const Core::SessionEvalCompletedPayload& result) override;
    void OnFailed(const std::string& reason) override;

    // Queues the send behind the ones before it and returns at once; a failed send is logged as
    // "Failed to relay {Event} for eval {Run}" and goes no further.
    void Relay(SendOperation send, std::string_view notification);

    // The judge's token counts of the last completed question (0 before one).
    [[nodiscard]] std::int64_t LastInputTokens() const noexcept { return lastInputTokens_; }
    [[nodiscard]] std::int64_t LastOutputTokens() const noexcept { return lastOutputTokens_; }

    template <class... Args>
    using Def = Platform::Log::LogDefinition<Args...>;
    using Level = Platform::Log::LogLevel;
    using Sv = std::string_view;
    using I32 = std::int32_t;
    static constexpr Def<Sv, Sv> LogRelayFailed{"LogRelayFailed", Level::Warning,
                                                "Failed to relay {Event} for eval {Run}"};
    static constexpr Def<Sv, Sv> LogEvalInfo{"LogEvalInfo", Level::Debug, "[eval {Run}] {Message}"};
    static constexpr Def<Sv, Sv, Sv, I32> LogEvalStarted{
        "LogEvalStarted", Level::Information, "Eval {Run} started on session {Sid} (model {Model}, {Count} questions)"};
    static constexpr Def<Sv, I32, I32> LogEvalContextFetched{
        "LogEvalContextFetched", Level::Debug, "Eval {Run} context fetched: {Entries} entries, {Chars} chars"};
    static constexpr Def<Sv, I32, I32, Sv, Sv> LogQuestionStarted{
        "LogQuestionStarted", Level::Debug, "[eval {Run}] [{Index}/{Total}] {Category}/{Question} started"};
    static constexpr Def<Sv, I32, I32, Sv, I32, Sv> LogQuestionCompleted{
        "LogQuestionCompleted", Level::Information, "[eval {Run}] [{Index}/{Total}] {Question} -> {Score} ({Verdict})"};
    static constexpr Def<Sv, I32, I32, Sv, Sv, Sv> LogQuestionFailed{
        "LogQuestionFailed", Level::Warning, "[eval {Run}] [{Index}/{Total}] {Category}/{Question} failed: {Reason}"};
    static constexpr Def<Sv, Sv, Sv> LogFactRetained{"LogFactRetained", Level::Debug,
                                                     "[eval {Run}] retained fact for {Category}: {Fact}"};
    static constexpr Def<Sv> LogRetrospectiveStarted{"LogRetrospectiveStarted", Level::Information,
                                                     "[eval {Run}] retrospective started"};
    static constexpr Def<Sv> LogRetrospectiveCompleted{"LogRetrospectiveCompleted", Level::Information,
                                                       "[eval {Run}] retrospective completed"};
    static constexpr Def<Sv, Sv> LogRetrospectiveFailed{"LogRetrospectiveFailed", Level::Warning,
                                                        "[eval {Run}] retrospective failed: {Reason}"};
    static constexpr Def<Sv, Sv, I32> LogEvalFinished{"LogEvalFinished", Level::Information,
                                                      "Eval {Run} finished on session {Sid}: {Score}/5"};
    static constexpr Def<Sv, Sv, Sv> LogEvalFailed{"LogEvalFailed", Level::Warning,
                                                   "Eval {Run} failed on session {Sid}: {Reason}"};

private:
    std::shared_ptr<ServerConnection> connection_;
    Text runId_;
    Text sessionId_;
    Platform::Log::Logger logger_;
    std::shared_ptr<Platform::Async::SerialWorkQueue> relays_;
    std::atomic<std::int64_t> lastInputTokens_{0};
    std::atomic<std::int64_t> lastOutputTokens_{0};
};

}  // namespace Velmorant::Cli::Daemon::Services
