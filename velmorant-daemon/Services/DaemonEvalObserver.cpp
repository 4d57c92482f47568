// The daemon's evaluation observer: one log line per callback, nine relays in order.
// See DaemonEvalObserver.hpp for the threading contract.
#include "velmorant-daemon/Services/DaemonEvalObserver.hpp"

#include "platform/async/TaskGroup.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace {

using Platform::Log::LogLevel;

std::string_view View(const Core::Text& text) { return text ? std::string_view(*text) : std::string_view(); }

boost::asio::awaitable<void> RelayAsync(DaemonEvalObserver::SendOperation send, std::string notification,
                                        Platform::Log::Logger logger, Core::Text runId) {
    try {
        co_await send();
    } catch (...) {
        logger.Log(LogLevel::Warning, std::current_exception(), "Failed to relay {Event} for eval {Run}",
                            std::string_view(notification), View(runId));
    }
}

}  // namespace

DaemonEvalObserver::DaemonEvalObserver(std::shared_ptr<ServerConnection> connection, Text evalRunId, Text sessionId,
                                       Platform::Log::Logger logger, boost::asio::any_io_executor executor)
    : connection_(std::move(connection)),
      runId_(std::move(evalRunId)),
      sessionId_(std::move(sessionId)),
      logger_(std::move(logger)),
      relays_(std::make_shared<Platform::Async::SerialWorkQueue>(nullptr)) {
    // The loop owns the queue: relays started by this request finish after it has been answered.
    auto run = [](std::shared_ptr<Platform::Async::SerialWorkQueue> queue) -> boost::asio::awaitable<void> {
        co_await queue->RunAsync({});
    };
    // The queue reports nothing: each relay logs its own failure.
    Platform::Async::StartInBackground(executor, run(relays_), {});
}

DaemonEvalObserver::~DaemonEvalObserver() { relays_->Close(); }

void DaemonEvalObserver::Relay(SendOperation send, std::string_view notification) {
    relays_->Post([send = std::move(send), name = std::string(notification), logger = logger_, run = runId_] {
        return RelayAsync(send, name, logger, run);
    });
}

void DaemonEvalObserver::OnInfo(const std::string& message) {
    logger_.LogDebug("[eval {Run}] {Message}", View(runId_), std::string_view(message));
}

void DaemonEvalObserver::OnStarted(const std::string& evalRunId, const Text& model, std::int32_t questionCount) {
    logger_.LogInformation("Eval {Run} started on session {Sid} (model {Model}, {Count} questions)",
                           std::string_view(evalRunId), View(sessionId_), View(model), questionCount);
    Relay([c = connection_, run = Text(evalRunId), sid = sessionId_, model, questionCount] {
        return c->EvalStartedAsync(run, sid, model, questionCount);
    }, "EvalStarted");
}

void DaemonEvalObserver::OnContextFetched(std::int32_t traceEntries, std::int32_t traceChars, std::int32_t,
                                          std::int32_t, std::int64_t) {
    logger_.LogDebug("Eval {Run} context fetched: {Entries} entries, {Chars} chars", View(runId_), traceEntries,
                     traceChars);
}

void DaemonEvalObserver::OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                                           const Text& questionId) {
    logger_.LogDebug("[eval {Run}] [{Index}/{Total}] {Category}/{Question} started", View(runId_), index, total,
                     View(category), View(questionId));
    Relay([c = connection_, run = runId_, sid = sessionId_, index, total, category, questionId] {
        return c->EvalQuestionStartedAsync(run, sid, index, total, category, questionId);
    }, "EvalQuestionStarted");
}

void DaemonEvalObserver::OnQuestionCompleted(std::int32_t index, std::int32_t total,
                                             const Core::EvalQuestionVerdict& verdict, std::int64_t inputTokens,
                                             std::int64_t outputTokens) {
    lastInputTokens_ = inputTokens;
    lastOutputTokens_ = outputTokens;
    logger_.LogInformation("[eval {Run}] [{Index}/{Total}] {Question} -> {Score} ({Verdict})", View(runId_), index,
                           total, View(verdict.QuestionId), verdict.Score, View(verdict.Verdict));
    Relay([c = connection_, run = runId_, sid = sessionId_, index, total, category = verdict.Category,
           questionId = verdict.QuestionId, score = verdict.Score, word = verdict.Verdict] {
        return c->EvalQuestionCompletedAsync(run, sid, index, total, category, questionId, score, word);
    }, "EvalQuestionCompleted");
}

void DaemonEvalObserver::OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category,
                                          const Text& questionId, const std::string& reason) {
    logger_.LogWarning("[eval {Run}] [{Index}/{Total}] {Category}/{Question} failed: {Reason}", View(runId_), index,
                       total, View(category), View(questionId), std::string_view(reason));
    Relay([c = connection_, run = runId_, sid = sessionId_, index, total, category, questionId, reason = Text(reason)] {
        return c->EvalQuestionFailedAsync(run, sid, index, total, category, questionId, reason);
    }, "EvalQuestionFailed");
}

void DaemonEvalObserver::OnFactRetained(const Text& category, const std::string& fact) {
    logger_.LogDebug("[eval {Run}] retained fact for {Category}: {Fact}", View(runId_), View(category),
                     std::string_view(fact));
}

void DaemonEvalObserver::OnRetrospectiveStarted() {
    logger_.LogInformation("[eval {Run}] retrospective started", View(runId_));
    Relay([c = connection_, run = runId_, sid = sessionId_] { return c->EvalRetrospectiveStartedAsync(sid, run); },
          "EvalRetrospectiveStarted");
}

void DaemonEvalObserver::OnRetrospectiveCompleted(const Core::EvalRetrospective&) {
    logger_.LogInformation("[eval {Run}] retrospective completed", View(runId_));
    Relay([c = connection_, run = runId_, sid = sessionId_] { return c->EvalRetrospectiveCompletedAsync(sid, run); },
          "EvalRetrospectiveCompleted");
}

void DaemonEvalObserver::OnRetrospectiveFailed(const std::string& reason) {
    logger_.LogWarning("[eval {Run}] retrospective failed: {Reason}", View(runId_), std::string_view(reason));
    Relay([c = connection_, run = runId_, sid = sessionId_, reason = Text(reason)] {
        return c->EvalRetrospectiveFailedAsync(sid, run, reason);
    }, "EvalRetrospectiveFailed");
}

void DaemonEvalObserver::OnFinished(const Core::SessionEvalCompletedPayload& result) {
    logger_.LogInformation("Eval {Run} finished on session {Sid}: {Score}/5", View(runId_), View(sessionId_),
                           result.OverallScore);
    Relay([c = connection_, run = runId_, sid = sessionId_, score = result.OverallScore, summary = result.Summary] {
        return c->EvalFinishedAsync(run, sid, score, summary);
    }, "EvalFinished");
}

void DaemonEvalObserver::OnFailed(const std::string& reason) {
    logger_.LogWarning("Eval {Run} failed on session {Sid}: {Reason}", View(runId_), View(sessionId_),
                       std::string_view(reason));
    Relay([c = connection_, run = runId_, sid = sessionId_, reason = Text(reason)] {
        return c->EvalFailedAsync(run, sid, reason);
    }, "EvalFailed");
}

}  // namespace Velmorant::Cli::Daemon::Services
