// The daemon's evaluation observer: one log line per callback, nine relays in order.
// See DaemonEvalObserver.hpp for the threading contract.
#include "velmorant-daemon/Services/Eval/DaemonEvalObserver.hpp"

#include "platform/async/TaskGroup.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace {

std::string_view View(const Core::Text& text) { return text ? std::string_view(*text) : std::string_view(); }

boost::asio::awaitable<void> RelayAsync(DaemonEvalObserver::SendOperation send, std::string notification,
                                        Platform::Log::Logger logger, Core::Text runId) {
    try {
        co_await send();
    } catch (...) {
        DaemonEvalObserver::LogRelayFailed(logger, std::current_exception(), notification, View(runId));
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

void DaemonEvalObserver::OnInfo(const std::string& message) { LogEvalInfo(logger_, View(runId_), message); }

void DaemonEvalObserver::OnStarted(const std::string& evalRunId, const Text& model, std::int32_t questionCount) {
    LogEvalStarted(logger_, evalRunId, View(sessionId_), View(model), questionCount);
    Relay([c = connection_, run = Text(evalRunId), sid = sessionId_, model,
           questionCount] { return c->EvalStartedAsync(run, sid, model, questionCount); },
          "EvalStarted");
}

void DaemonEvalObserver::OnContextFetched(std::int32_t traceEntries, std::int32_t traceChars, std::int32_t,
                                          std::int32_t, std::int64_t) {
    LogEvalContextFetched(logger_, View(runId_), traceEntries, traceChars);
}

void DaemonEvalObserver::OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                                           const Text& questionId) {
    LogQuestionStarted(logger_, View(runId_), index, total, View(category), View(questionId));
    Relay([c = connection_, run = runId_, sid = sessionId_, index, total, category,
           questionId] { return c->EvalQuestionStartedAsync(run, sid, index, total, category, questionId); },
          "EvalQuestionStarted");
}

void DaemonEvalObserver::OnQuestionCompleted(std::int32_t index, std::int32_t total,
                                             const Core::EvalQuestionVerdict& verdict, std::int64_t inputTokens,
                                             std::int64_t outputTokens) {
    lastInputTokens_ = inputTokens;
    lastOutputTokens_ = outputTokens;
    LogQuestionCompleted(logger_, View(runId_), index, total, View(verdict.QuestionId), verdict.Score,
                         View(verdict.Verdict));
    Relay(
        [c = connection_, run = runId_, sid = sessionId_, index, total, category = verdict.Category,
         questionId = verdict.QuestionId, score = verdict.Score, word = verdict.Verdict] {
            return c->EvalQuestionCompletedAsync(run, sid, index, total, category, questionId, score, word);
        },
        "EvalQuestionCompleted");
}

void DaemonEvalObserver::OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category,
                                          const Text& questionId, const std::string& reason) {
    LogQuestionFailed(logger_, View(runId_), index, total, View(category), View(questionId), reason);
    Relay(
        [c = connection_, run = runId_, sid = sessionId_, index, total, category, questionId, reason = Text(reason)] {
            return c->EvalQuestionFailedAsync(run, sid, index, total, category, questionId, reason);
        },
        "EvalQuestionFailed");
}

void DaemonEvalObserver::OnFactRetained(const Text& category, const std::string& fact) {
    LogFactRetained(logger_, View(runId_), View(category), fact);
}

void DaemonEvalObserver::OnRetrospectiveStarted() {
    LogRetrospectiveStarted(logger_, View(runId_));
    Relay([c = connection_, run = runId_, sid = sessionId_] { return c->EvalRetrospectiveStartedAsync(sid, run); },
          "EvalRetrospectiveStarted");
}

void DaemonEvalObserver::OnRetrospectiveCompleted(const Core::EvalRetrospective&) {
    LogRetrospectiveCompleted(logger_, View(runId_));
    Relay([c = connection_, run = runId_, sid = sessionId_] { return c->EvalRetrospectiveCompletedAsync(sid, run); },
          "EvalRetrospectiveCompleted");
}

void DaemonEvalObserver::OnRetrospectiveFailed(const std::string& reason) {
    LogRetrospectiveFailed(logger_, View(runId_), reason);
    Relay([c = connection_, run = runId_, sid = sessionId_,
           reason = Text(reason)] { return c->EvalRetrospectiveFailedAsync(sid, run, reason); },
          "EvalRetrospectiveFailed");
}

void DaemonEvalObserver::OnFinished(const Core::SessionEvalCompletedPayload& result) {
    LogEvalFinished(logger_, View(runId_), View(sessionId_), result.OverallScore);
    Relay([c = connection_, run = runId_, sid = sessionId_, score = result.OverallScore,
           summary = result.Summary] { return c->EvalFinishedAsync(run, sid, score, summary); },
          "EvalFinished");
}

void DaemonEvalObserver::OnFailed(const std::string& reason) {
    LogEvalFailed(logger_, View(runId_), View(sessionId_), reason);
    Relay([c = connection_, run = runId_, sid = sessionId_,
           reason = Text(reason)] { return c->EvalFailedAsync(run, sid, reason); },
          "EvalFailed");
}

}  // namespace Velmorant::Cli::Daemon::Services
