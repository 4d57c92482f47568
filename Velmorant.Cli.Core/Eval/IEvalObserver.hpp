// The evaluation engine's progress interface, implemented by its host (the daemon relays it).
// The engine calls it synchronously, in step order, from whichever pool thread runs the step;
// runs of several questions at once call one observer each.
#pragma once

#include <cstdint>
#include <string>

#include "Velmorant.Cli.Core/Eval/EvalContext.hpp"
#include "Velmorant.Cli.Core/Eval/EvalOutcome.hpp"

namespace Velmorant::Cli::Core::Eval {

class IEvalObserver {
public:
    virtual ~IEvalObserver() = default;

    // Every report line of a judge run, every verdict-parsing note and every failed fact post.
    virtual void OnInfo(const std::string& message) = 0;
    // After a usable context was fetched; the model as the caller gave it (unmapped).
    virtual void OnStarted(const std::string& evalRunId, const Text& model, std::int32_t questionCount) = 0;
    virtual void OnContextFetched(std::int32_t traceEntries, std::int32_t traceChars, std::int32_t toolResultsTotal,
                                  std::int32_t toolResultsTruncated, std::int64_t bytesSaved) = 0;
    virtual void OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                                   const Text& questionId) = 0;
    virtual void OnQuestionCompleted(std::int32_t index, std::int32_t total, const EvalQuestionVerdict& verdict,
                                     std::int64_t inputTokens, std::int64_t outputTokens) = 0;
    virtual void OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category, const Text& questionId,
                                  const std::string& reason) = 0;
    // After the server accepted a retained fact.
    virtual void OnFactRetained(const Text& category, const std::string& fact) = 0;
    virtual void OnRetrospectiveStarted() = 0;
    virtual void OnRetrospectiveCompleted(const EvalRetrospective& retrospective) = 0;
    virtual void OnRetrospectiveFailed(const std::string& reason) = 0;
    virtual void OnFinished(const SessionEvalCompletedPayload& result) = 0;
    virtual void OnFailed(const std::string& reason) = 0;
};

}  // namespace Velmorant::Cli::Core::Eval
