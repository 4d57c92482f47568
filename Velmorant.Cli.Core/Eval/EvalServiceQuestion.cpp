// The evaluation engine's question runs: the prompt filled, the judge run, the verdict parsed and a
// retained fact posted. See EvalService.hpp.
#include <algorithm>

#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"
#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include "Velmorant.Cli.Core/Eval/EvalServiceDetail.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Core::Eval {

namespace asio = boost::asio;
using Detail::ReplaceAll;

namespace {

void FillCommon(std::string& text, const Text& sessionId, std::string_view runId, const EvalQuestionDto& question) {
    ReplaceAll(text, "{SESSION_ID}", sessionId.value_or(""));
    ReplaceAll(text, "{EVAL_RUN_ID}", runId);
    ReplaceAll(text, "{CATEGORY}", question.Category.value_or(""));
    ReplaceAll(text, "{QUESTION_ID}", question.Id.value_or(""));
    ReplaceAll(text, "{QUESTION_TEXT}", question.Prompt.value_or(""));
}

}  // namespace

std::string EvalService::BuildQuestionPrompt(std::string templateText, const Text& sessionId, std::string_view runId,
                                             const EvalQuestionDto& question, std::string_view traceJson,
                                             std::string_view knownPatterns) {
    FillCommon(templateText, sessionId, runId, question);
    ReplaceAll(templateText, "{TRACE_JSON}", traceJson);
    ReplaceAll(templateText, "{KNOWN_PATTERNS}", knownPatterns);
    return templateText;
}

std::string EvalService::BuildToolsQuestionPrompt(std::string templateText, const Text& sessionId,
                                                  std::string_view runId, const EvalQuestionDto& question,
                                                  std::string_view knownPatterns) {
    FillCommon(templateText, sessionId, runId, question);
    ReplaceAll(templateText, "{KNOWN_PATTERNS}", knownPatterns);
    return templateText;
}

Ref<EvalQuestionVerdict> EvalService::ParseVerdict(std::string_view answer, const EvalQuestionDto& question,
                                                   const NoteCallback& note) {
    const std::string body = StripCodeFences(UnicodeText::TrimWhiteSpace(answer));
    Ref<EvalQuestionVerdict> parsed;
    try {
        parsed = ContractFor<Ref<EvalQuestionVerdict>>().Deserialize(body);
    } catch (const Platform::Json::JsonException&) {
        return nullptr;
    }
    if (!parsed || parsed->Score < 1 || parsed->Score > 5) return nullptr;
    EvalQuestionVerdict verdict = *parsed;
    if (verdict.Recommendation) {
        const auto trimmed = UnicodeText::TrimWhiteSpace(*verdict.Recommendation);
        verdict.Recommendation = trimmed.empty() ? Text() : Text(std::string(trimmed));
    }
    if (verdict.Score <= 3 && !verdict.Recommendation) {
        if (note)
            note("score " + std::to_string(verdict.Score) +
                 " verdict missing recommendation \u2014 accepting partial verdict");
    } else if (verdict.Score == 5 && verdict.Recommendation) {
        if (note) note("score 5 verdict included a recommendation \u2014 nulling per contract");
        verdict.Recommendation.reset();
    }
    verdict.Category = question.Category;
    verdict.QuestionId = question.Id;
    verdict.Verdict = std::string(VerdictForScore(verdict.Score));
    return MakeRef(std::move(verdict));
}

std::optional<std::string> EvalService::ExtractRetainFact(std::string_view answer) {
    try {
        const auto root = Platform::Json::JsonNode::Parse(StripCodeFences(UnicodeText::TrimWhiteSpace(answer)));
        const auto* fact = root.IsObject() ? root.Find("retain_fact") : nullptr;
        if (fact == nullptr || !fact->IsString()) return std::nullopt;
        const auto trimmed = UnicodeText::TrimWhiteSpace(fact->AsString());
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    } catch (const Platform::Json::JsonException&) {
        return std::nullopt;
    }
}

asio::awaitable<bool> EvalService::PostJudgeFactAsync(Platform::Http::HttpClient& client, std::string baseUrl,
                                                      std::string encodedSessionId, Text category, std::string fact,
                                                      std::string runId, IEvalObserver& observer,
                                                      Platform::Async::CancelToken token) const {
    JudgeFactPayload payload;
    payload.Category = category;
    payload.Fact = std::move(fact);
    payload.SourceEvalRunId = std::move(runId);
    const std::string url = baseUrl + "/api/sessions/" + encodedSessionId + "/judge-facts";
    const std::string prefix = "failed to retain fact for category " + category.value_or("") + ": ";
    try {
        const auto response = co_await HttpClientExtensions::PostWithRetryAsync(
            client, url, Platform::Http::HttpContent::Json(ContractFor<Ref<JudgeFactPayload>>().Serialize(payload)),
            std::nullopt, clock_, token);
        if (response.IsSuccessStatusCode()) co_return true;
        observer.OnInfo(prefix + "HTTP " + std::to_string(response.StatusCode));
    } catch (const Platform::Http::HttpException& e) {
        observer.OnInfo(prefix + e.what());
    }
    co_return false;
}

asio::awaitable<Ref<EvalQuestionVerdict>> EvalService::RunQuestionAsync(
    const EvalContext& context, Platform::Http::HttpClient& client, std::string baseUrl,
    const EvalQuestionDto& question, Text model, std::int32_t index, std::int32_t total, IEvalObserver& observer,
    Platform::Async::CancelToken token) const {
    token.ThrowIfCancellationRequested();
    observer.OnQuestionStarted(index, total, question.Category, question.Id);

    // One run calls its log callback one line at a time, so the list needs no lock.
    std::vector<std::string> lines;
    auto log = [&lines, &observer](const std::string& line) {
        lines.push_back(line);
        observer.OnInfo("  " + line);
    };
    const Text judgeModel = JudgeModelFor(model);
    std::optional<ClaudeCliResult> result;
    if (question.NeedsTools) {
        result = co_await runner_.RunAsync(
            BuildToolsQuestionPrompt(context.ToolsPromptTemplate, context.SessionId, context.EvalRunId, question, ""),
            ToolsJudgeTimeLimit, log, judgeModel.value_or(""), ToolsJudgeMaxTurns, true, VerdictSchema(),
            BuildJudgeMcpConfig(context.SessionId, baseUrl), JudgeTools(), ToolsJudgeBudgetUsd, token);
    } else {
        result = co_await runner_.RunAsync(BuildQuestionPrompt(context.PromptTemplate, context.SessionId,
                                                               context.EvalRunId, question, context.TraceJson, ""),
                                           PlainJudgeTimeLimit, log, judgeModel.value_or(""), PlainJudgeMaxTurns, true,
                                           VerdictSchema(), std::nullopt, std::nullopt, std::nullopt, token);
    }

    if (!result) {
        std::string reason = "null claude result";
        for (std::size_t i = 0; i < lines.size(); ++i) reason += (i == 0 ? "; " : " | ") + Truncate(lines[i], 300);
        observer.OnQuestionFailed(index, total, question.Category, question.Id, reason);
        co_return nullptr;
    }

    const std::string where = question.Category.value_or("") + "/" + question.Id.value_or("") + ": ";
    auto parsed = ParseVerdict(result->Result, question,
                               [&observer, &where](const std::string& note) { observer.OnInfo("  " + where + note); });
    if (!parsed) {
        observer.OnQuestionFailed(index, total, question.Category, question.Id,
                                  "verdict JSON could not be parsed; raw response: " + Truncate(result->Result, 500));
        co_return nullptr;
    }
    EvalQuestionVerdict verdict = *parsed;
    // The judge's answer through its schema's tool counts as two of its turns; every further one
    // was a tool call.
    if (question.NeedsTools) verdict.ToolsUsed = std::max<std::int32_t>(result->NumTurns - 2, 0);
    auto finished = MakeRef(std::move(verdict));
    observer.OnQuestionCompleted(index, total, *finished, result->InputTokens, result->OutputTokens);

    if (auto fact = ExtractRetainFact(result->Result)) {
        if (co_await PostJudgeFactAsync(client, baseUrl, context.EncodedSessionId, question.Category, *fact,
                                        context.EvalRunId, observer, token))
            observer.OnFactRetained(question.Category, *fact);
    }
    co_return finished;
}

}  // namespace Velmorant::Cli::Core::Eval
