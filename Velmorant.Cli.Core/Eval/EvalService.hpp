// The evaluation engine: a run's context fetched from the server, each judge question put to the
// headless claude judge, the verdicts aggregated, a retrospective asked for and the result posted.
// Holds only the judge runner and the clock: every entry point may run concurrently with any
// other; a context is only ever read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Eval/EvalContext.hpp"
#include "Velmorant.Cli.Core/Eval/EvalOutcome.hpp"
#include "Velmorant.Cli.Core/Eval/IEvalObserver.hpp"
#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpClient.hpp"

namespace Velmorant::Cli::Core::Eval {

using namespace std::chrono_literals;

// The server's evaluation context is JSON but lacks a member the run needs.
class InvalidEvalContextException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EvalService {
public:
    // The judge's transcripts are looked for under the home folder `paths` reads now; `clock`
    // times the judge runs and the retries, and must outlive the service.
    EvalService(const PathHelpers& paths, Platform::Async::IClock& clock);

    // The state of one run between its requests; never changed once made.
    struct EvalContext {
        std::string EvalRunId;
        // The requested session id as one URL path segment; every REST path of the run uses it.
        std::string EncodedSessionId;
        // The session id the server's answer names.
        Text SessionId;
        // The context answer's body exactly as received.
        std::string TraceJson;
        Ref<EvalContextResult> ContextResult;
        std::string PromptTemplate;
        std::string ToolsPromptTemplate;
        List<Ref<EvalQuestionDto>> Questions;
        // As the caller gave it, unmapped.
        Text Model;
    };
    using Context = std::shared_ptr<const EvalContext>;
    using NoteCallback = std::function<void(const std::string&)>;

    static constexpr auto PlainJudgeTimeLimit = 5min;
    static constexpr auto ToolsJudgeTimeLimit = 10min;
    static constexpr auto RetrospectiveTimeLimit = 15min;
    static constexpr std::int32_t PlainJudgeMaxTurns = 3;
    static constexpr std::int32_t ToolsJudgeMaxTurns = 15;
    static constexpr std::int32_t RetrospectiveMaxTurns = 15;
    static constexpr double ToolsJudgeBudgetUsd = 1.0;
    // The companion program that serves the judge's tools, found on PATH by the judge.
    static constexpr std::string_view CompanionProgram = "velmorant";

    // ---- Entry points; each raises OperationCancelledException when `token` fires.
    // None after OnFailed. Raises JsonException for a body that is not JSON of the context's
    // shape and InvalidEvalContextException for one without trace or compaction summary.
    boost::asio::awaitable<Context> PrepareAsync(std::string baseUrl, Platform::Http::HttpClient& client,
                                                 Text sessionId, List<Ref<EvalQuestionDto>> questions, bool chain,
                                                 std::optional<std::int32_t> thresholdBytes, IEvalObserver& observer,
                                                 Text model, Text evalRunId, Platform::Async::CancelToken token) const;
    // None after OnQuestionFailed. What the runner raises (a judge that cannot start) reaches the caller.
    boost::asio::awaitable<Ref<EvalQuestionVerdict>> RunQuestionAsync(
        const EvalContext& context, Platform::Http::HttpClient& client, std::string baseUrl,
        const EvalQuestionDto& question, Text model, std::int32_t index, std::int32_t total, IEvalObserver& observer,
        Platform::Async::CancelToken token) const;
    // The result as posted, or none after OnFailed.
    boost::asio::awaitable<Ref<SessionEvalCompletedPayload>> FinalizeAsync(const EvalContext& context,
                                                                           Platform::Http::HttpClient& client,
                                                                           std::string baseUrl,
                                                                           List<Ref<EvalQuestionVerdict>> verdicts,
                                                                           Text model, IEvalObserver& observer,
                                                                           Platform::Async::CancelToken token) const;

    // ---- Judge runs and their answers.
    static const std::vector<std::string>& JudgeTools();
    static const std::string& VerdictSchema();
    static const std::string& RetrospectiveSchema();
    static std::string BuildJudgeMcpConfig(const Text& sessionId, std::string_view baseUrl);
    static Text JudgeModelFor(const Text& model);
    static std::string EncodeSessionId(const Text& sessionId);
    static std::string BuildContextUrl(std::string_view baseUrl, std::string_view encodedSessionId, bool chain,
                                       std::optional<std::int32_t> thresholdBytes);
    // Placeholders replaced one after the other at every occurrence, so a value that holds a later
    // placeholder is replaced again; a none value removes its placeholder.
    static std::string BuildQuestionPrompt(std::string templateText, const Text& sessionId, std::string_view runId,
                                           const EvalQuestionDto& question, std::string_view traceJson,
                                           std::string_view knownPatterns);
    static std::string BuildToolsQuestionPrompt(std::string templateText, const Text& sessionId, std::string_view runId,
                                                const EvalQuestionDto& question, std::string_view knownPatterns);
    static Ref<EvalQuestionVerdict> ParseVerdict(std::string_view answer, const EvalQuestionDto& question,
                                                 const NoteCallback& note);
    static std::optional<std::string> ExtractRetainFact(std::string_view answer);
    boost::asio::awaitable<bool> PostJudgeFactAsync(Platform::Http::HttpClient& client, std::string baseUrl,
                                                    std::string encodedSessionId, Text category, std::string fact,
                                                    std::string runId, IEvalObserver& observer,
                                                    Platform::Async::CancelToken token) const;
    static std::string_view VerdictForScore(std::int32_t score);
    static std::string StripCodeFences(std::string_view text);
    // Control characters as "?", tab, line feed and return as \t \n \r; cut at `maximum` UTF-16 units
    // with "… (<n> more chars)".
    static std::string Truncate(std::string_view text, std::size_t maximum);

    // ---- Aggregation and retrospective.
    static SessionEvalCompletedPayload Aggregate(const std::vector<Ref<EvalQuestionVerdict>>& verdicts,
                                                 std::string runId, Text model,
                                                 const List<Ref<EvalQuestionDto>>& questions);
    static std::int32_t CategoryOrderFromTaxonomy(const Text& category, const List<Ref<EvalQuestionDto>>& questions);
    // The mean of `count` integers summing to `sum`, rounded to the nearest, a half to the even one.
    static std::int64_t RoundedMean(std::int64_t sum, std::int64_t count);
    boost::asio::awaitable<Ref<EvalRetrospective>> RunRetrospectiveAsync(
        std::string runId, Text sessionId, Text model, std::string baseUrl,
        const SessionEvalCompletedPayload& aggregated, const std::vector<Ref<EvalQuestionVerdict>>& verdicts,
        IEvalObserver& observer, Platform::Async::CancelToken token) const;
    static std::string BuildRetrospectivePrompt(std::string templateText, std::size_t verdictCount,
                                                std::string_view sessionMeta, std::string_view verdictsJson,
                                                std::string_view knownPatterns);
    static Ref<EvalRetrospective> ParseRetrospective(std::string_view answer);

private:
    ClaudeCliRunner runner_;
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Core::Eval
