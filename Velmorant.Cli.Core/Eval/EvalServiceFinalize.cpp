// The evaluation engine's finalisation: verdicts aggregated by category, the retrospective, the
// result posted. See EvalService.hpp.
#include <algorithm>

#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"
#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include "Velmorant.Cli.Core/Eval/EvalServiceDetail.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/json/JsonException.hpp"

namespace Velmorant::Cli::Core::Eval {

namespace asio = boost::asio;
using Detail::ReplaceAll;

namespace {

// Loaded before the first use of the engine and kept for the life of the process.
const std::string& RetrospectiveTemplate() {
    static const std::string text = EmbeddedResources::Load("prompt-eval-retrospective.txt");
    return text;
}

}  // namespace

std::int64_t EvalService::RoundedMean(std::int64_t sum, std::int64_t count) {
    // Integer arithmetic: a half goes to the even neighbour exactly, with no floating-point doubt.
    std::int64_t quotient = sum / count;
    std::int64_t remainder = sum % count;
    if (remainder < 0) {
        remainder += count;
        --quotient;
    }
    if (2 * remainder > count || (2 * remainder == count && quotient % 2 != 0)) ++quotient;
    return quotient;
}

std::int32_t EvalService::CategoryOrderFromTaxonomy(const Text& category, const List<Ref<EvalQuestionDto>>& questions) {
    std::vector<Text> seen;
    if (questions) {
        for (const auto& question : *questions) {
            if (!question) continue;
            if (question->Category == category) return static_cast<std::int32_t>(seen.size());
            if (std::find(seen.begin(), seen.end(), question->Category) == seen.end())
                seen.push_back(question->Category);
        }
    }
    return 99;
}

SessionEvalCompletedPayload EvalService::Aggregate(const std::vector<Ref<EvalQuestionVerdict>>& verdicts,
                                                   std::string runId, Text model,
                                                   const List<Ref<EvalQuestionDto>>& questions) {
    struct Group {
        Text Name;
        std::vector<Ref<EvalQuestionVerdict>> Verdicts;
        std::int64_t Sum = 0;
    };
    std::vector<Group> groups;
    std::size_t counted = 0;
    for (const auto& verdict : verdicts) {
        if (!verdict) continue;
        ++counted;
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.Name == verdict->Category; });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{verdict->Category, {}, 0});
        group->Verdicts.push_back(verdict);
        group->Sum += verdict->Score;
    }

    std::vector<Ref<EvalCategoryResult>> categories;
    std::int64_t categorySum = 0;
    for (auto& group : groups) {
        EvalCategoryResult result;
        result.Name = group.Name;
        result.Score =
            static_cast<std::int32_t>(RoundedMean(group.Sum, static_cast<std::int64_t>(group.Verdicts.size())));
        result.Verdict = std::string(VerdictForScore(result.Score));
        result.Questions = MakeList(std::move(group.Verdicts));
        categorySum += result.Score;
        categories.push_back(MakeRef(std::move(result)));
    }
    std::stable_sort(categories.begin(), categories.end(), [&](const auto& a, const auto& b) {
        return CategoryOrderFromTaxonomy(a->Name, questions) < CategoryOrderFromTaxonomy(b->Name, questions);
    });

    SessionEvalCompletedPayload payload;
    payload.EvalRunId = std::move(runId);
    payload.JudgeModel = std::move(model);
    payload.OverallScore =
        categories.empty()
            ? 0
            : static_cast<std::int32_t>(RoundedMean(categorySum, static_cast<std::int64_t>(categories.size())));
    payload.Summary = "Evaluated " + std::to_string(counted) + "/" + std::to_string(questions ? questions->size() : 0) +
                      " questions across " + std::to_string(categories.size()) +
                      " categories. Overall: " + std::to_string(payload.OverallScore) + "/5 (" +
                      std::string(VerdictForScore(payload.OverallScore)) + ").";
    payload.Categories = MakeList(std::move(categories));
    payload.FactsUsed = MakeList<Ref<EvalFactSnapshotPayload>>();
    return payload;
}

std::string EvalService::BuildRetrospectivePrompt(std::string templateText, std::size_t verdictCount,
                                                  std::string_view sessionMeta, std::string_view verdictsJson,
                                                  std::string_view knownPatterns) {
    // The count first: a session id or a verdict holding the placeholder must not change it.
    ReplaceAll(templateText, "{VERDICT_COUNT}", std::to_string(verdictCount));
    ReplaceAll(templateText, "{SESSION_META}", sessionMeta);
    ReplaceAll(templateText, "{VERDICTS_JSON}", verdictsJson);
    ReplaceAll(templateText, "{KNOWN_PATTERNS}", knownPatterns);
    return templateText;
}

Ref<EvalRetrospective> EvalService::ParseRetrospective(std::string_view answer) {
    const std::string body = StripCodeFences(UnicodeText::TrimWhiteSpace(answer));
    if (UnicodeText::TrimWhiteSpace(body).empty()) return nullptr;
    try {
        return ContractFor<Ref<EvalRetrospective>>().Deserialize(body);
    } catch (const Platform::Json::JsonException&) {
        return nullptr;
    }
}

asio::awaitable<Ref<EvalRetrospective>> EvalService::RunRetrospectiveAsync(
    std::string runId, Text sessionId, Text model, std::string baseUrl, const SessionEvalCompletedPayload& aggregated,
    const std::vector<Ref<EvalQuestionVerdict>>& verdicts, IEvalObserver& observer,
    Platform::Async::CancelToken token) const {
    token.ThrowIfCancellationRequested();
    observer.OnRetrospectiveStarted();
    try {
        const std::string meta = "session-id: " + sessionId.value_or("") + "\nrun-id: " + runId +
                                 "\nmodel: " + model.value_or("") +
                                 "\noverall-score: " + std::to_string(aggregated.OverallScore) + "/5";
        const std::string verdictsJson = ContractFor<List<Ref<EvalQuestionVerdict>>>().Serialize(MakeList(verdicts));
        const std::string prompt =
            BuildRetrospectivePrompt(RetrospectiveTemplate(), verdicts.size(), meta, verdictsJson, "");
        auto result = co_await runner_.RunAsync(
            prompt, RetrospectiveTimeLimit, [&observer](const std::string& line) { observer.OnInfo("  " + line); },
            JudgeModelFor(model).value_or(""), RetrospectiveMaxTurns, true, RetrospectiveSchema(),
            BuildJudgeMcpConfig(sessionId, baseUrl), JudgeTools(), std::nullopt, token);
        if (!result) {
            observer.OnRetrospectiveFailed("claude returned null (timeout, non-zero exit, or unparseable response)");
            co_return nullptr;
        }
        auto retrospective = ParseRetrospective(result->Result);
        if (!retrospective) {
            observer.OnRetrospectiveFailed(
                "retrospective response did not parse as expected JSON shape; raw response: " +
                Truncate(result->Result, 500));
            co_return nullptr;
        }
        observer.OnRetrospectiveCompleted(*retrospective);
        co_return retrospective;
    } catch (const Platform::Async::OperationCancelledException&) {
        throw;
    } catch (const std::exception& e) {
        observer.OnRetrospectiveFailed(e.what());
    }
    co_return nullptr;
}

asio::awaitable<Ref<SessionEvalCompletedPayload>> EvalService::FinalizeAsync(const EvalContext& context,
                                                                             Platform::Http::HttpClient& client,
                                                                             std::string baseUrl,
                                                                             List<Ref<EvalQuestionVerdict>> verdicts,
                                                                             Text model, IEvalObserver& observer,
                                                                             Platform::Async::CancelToken token) const {
    token.ThrowIfCancellationRequested();
    std::vector<Ref<EvalQuestionVerdict>> present;
    if (verdicts)
        for (const auto& verdict : *verdicts)
            if (verdict) present.push_back(verdict);
    if (present.empty()) {
        observer.OnFailed("all judge invocations failed");
        co_return nullptr;
    }
    SessionEvalCompletedPayload payload = Aggregate(present, context.EvalRunId, model, context.Questions);
    payload.Retrospective = co_await RunRetrospectiveAsync(context.EvalRunId, context.SessionId, model, baseUrl,
                                                           payload, present, observer, token);

    const std::string url = baseUrl + "/api/sessions/" + context.EncodedSessionId + "/evals";
    try {
        const auto response = co_await HttpClientExtensions::PostWithRetryAsync(
            client, url,
            Platform::Http::HttpContent::Json(ContractFor<Ref<SessionEvalCompletedPayload>>().Serialize(payload)),
            std::nullopt, clock_, token);
        if (!response.IsSuccessStatusCode()) {
            observer.OnFailed("failed to persist eval result: HTTP " + std::to_string(response.StatusCode));
            co_return nullptr;
        }
    } catch (const Platform::Http::HttpRequestException& e) {
        observer.OnFailed(std::string("server unreachable for POST: ") + e.what());
        co_return nullptr;
    }
    observer.OnFinished(payload);
    co_return MakeRef(std::move(payload));
}

}  // namespace Velmorant::Cli::Core::Eval
