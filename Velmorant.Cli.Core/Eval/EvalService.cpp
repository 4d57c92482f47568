// The evaluation engine's shared operations and its preparation: the context fetched and checked.
// See EvalService.hpp.
#include "Velmorant.Cli.Core/Eval/EvalService.hpp"

#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "Velmorant.Cli.Core/Eval/EvalServiceDetail.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Core::Eval {

namespace asio = boost::asio;
using Platform::Json::JsonNode;

namespace Detail {

void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

}  // namespace Detail

namespace {

std::string NewRunId() {
    const std::string hex = Platform::Fs::NewRandomId();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace

EvalService::EvalService(const PathHelpers& paths, Platform::Async::IClock& clock)
    : runner_(ClaudePaths(paths), clock), clock_(clock) {}

const std::vector<std::string>& EvalService::JudgeTools() {
    static const std::vector<std::string> tools{
        "mcp__velmorant-review__get_session_recap", "mcp__velmorant-review__get_session_errors",
        "mcp__velmorant-review__get_transcript",    "mcp__velmorant-review__get_session_summary",
        "mcp__velmorant-review__search_session",    "mcp__velmorant-review__get_tool_result"};
    return tools;
}

const std::string& EvalService::VerdictSchema() {
    static const std::string schema =
        R"({"type":"object","properties":{"category":{"type":"string"},"question_id":{"type":"string"},)"
        R"("score":{"type":"integer","minimum":1,"maximum":5},"verdict":{"type":"string","enum":["pass","warn","fail"]},)"
        R"("finding":{"type":"string"},"evidence":{"type":["string","null"]},"recommendation":{"type":["string","null"]},)"
        R"("retain_fact":{"type":["string","null"]}},"required":["category","question_id","score","verdict","finding",)"
        R"("evidence","recommendation","retain_fact"],"additionalProperties":false})";
    return schema;
}

const std::string& EvalService::RetrospectiveSchema() {
    static const std::string schema =
        R"({"type":"object","properties":{"overall":{"type":"string"},)"
        R"("strengths":{"type":"array","maxItems":3,"items":{"type":"string"}},)"
        R"("issues":{"type":"array","maxItems":3,"items":{"type":"string"}},)"
        R"("suggestions":{"type":"array","maxItems":5,"items":{"type":"string"}}},)"
        R"("required":["overall","strengths","issues","suggestions"],"additionalProperties":false})";
    return schema;
}

std::string EvalService::BuildJudgeMcpConfig(const Text& sessionId, std::string_view baseUrl) {
    JsonNode server = JsonNode::MakeObject();
    server.Set("command", JsonNode(std::string(CompanionProgram)));
    server.Set("args", JsonNode(JsonNode::Array{JsonNode("mcp"), JsonNode("judge"), JsonNode("--session"),
                                                sessionId ? JsonNode(*sessionId) : JsonNode()}));
    JsonNode env = JsonNode::MakeObject();
    env.Set("VELMORANT_URL", JsonNode(baseUrl));
    server.Set("env", std::move(env));
    JsonNode servers = JsonNode::MakeObject();
    servers.Set("velmorant-review", std::move(server));
    JsonNode root = JsonNode::MakeObject();
    root.Set("mcpServers", std::move(servers));
    return root.ToJson();
}

Text EvalService::JudgeModelFor(const Text& model) {
    // The judge reads whole traces: these models get their long-context form.
    if (model == "sonnet") return std::string("sonnet[1m]");
    if (model == "claude-sonnet-4-6") return std::string("claude-sonnet-4-6[1m]");
    return model;
}

std::string EvalService::EncodeSessionId(const Text& sessionId) {
    return Platform::Http::EncodeComponent(sessionId.value_or(""));
}

std::string EvalService::BuildContextUrl(std::string_view baseUrl, std::string_view encodedSessionId, bool chain,
                                         std::optional<std::int32_t> thresholdBytes) {
    std::string url = std::string(baseUrl) + "/api/sessions/" + std::string(encodedSessionId) + "/eval-context";
    if (chain) url += "?chain=true";
    if (thresholdBytes) url += std::string(chain ? "&" : "?") + "threshold=" + std::to_string(*thresholdBytes);
    return url;
}

std::string_view EvalService::VerdictForScore(std::int32_t score) {
    if (score >= 4) return "pass";
    if (score >= 2) return "warn";
    return "fail";
}

std::string EvalService::StripCodeFences(std::string_view text) {
    if (!text.starts_with("```")) return std::string(text);
    const auto newline = text.find('\n');
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // The white space before the closing fence goes with the final trim.
    if (text.ends_with("```")) text.remove_suffix(3);
    return std::string(UnicodeText::TrimWhiteSpace(text));
}

std::string EvalService::Truncate(std::string_view text, std::size_t maximum) {
    std::string mapped;
    mapped.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = UnicodeText::DecodeAt(text, i);
        if (c == U'\t')
            mapped += "\\t";
        else if (c == U'\n')
            mapped += "\\n";
        else if (c == U'\r')
            mapped += "\\r";
        else if (c < 0x20 || c == 0x7F)
            mapped += '?';
        else
            mapped.append(text.substr(start, i - start));
    }
    const std::size_t units = UnicodeText::Utf16Length(mapped);
    if (units <= maximum) return mapped;
    const std::string_view kept = UnicodeText::Utf16Prefix(mapped, maximum);
    return std::string(kept) + "\u2026 (" + std::to_string(units - UnicodeText::Utf16Length(kept)) + " more chars)";
}

asio::awaitable<EvalService::Context> EvalService::PrepareAsync(std::string baseUrl, Platform::Http::HttpClient& client,
                                                                Text sessionId, List<Ref<EvalQuestionDto>> questions,
                                                                bool chain, std::optional<std::int32_t> thresholdBytes,
                                                                IEvalObserver& observer, Text model, Text evalRunId,
                                                                Platform::Async::CancelToken token) const {
    token.ThrowIfCancellationRequested();
    auto context = std::make_shared<EvalContext>();
    context->EvalRunId = evalRunId ? *evalRunId : NewRunId();
    context->EncodedSessionId = EncodeSessionId(sessionId);
    const std::string url = BuildContextUrl(baseUrl, context->EncodedSessionId, chain, thresholdBytes);

    Platform::Http::HttpResponse response;
    try {
        response = co_await HttpClientExtensions::GetWithRetryAsync(client, url, std::nullopt, clock_, token);
    } catch (const Platform::Http::HttpRequestException& e) {
        observer.OnFailed(std::string("server unreachable: ") + e.what());
        co_return nullptr;
    }
    if (response.StatusCode == 401) {
        observer.OnFailed("authentication failed \u2014 run 'velmorant login' to re-authenticate");
        co_return nullptr;
    }
    if (!response.IsSuccessStatusCode()) {
        observer.OnFailed("failed to fetch eval context: HTTP " + std::to_string(response.StatusCode));
        co_return nullptr;
    }

    const auto parsed = ContractFor<Ref<EvalContextResult>>().DeserializeHttpBody(response.Body);
    if (!parsed) {
        observer.OnFailed("eval context response was not valid JSON");
        co_return nullptr;
    }
    if (!parsed->Trace) throw InvalidEvalContextException("eval context response has no trace");
    if (!parsed->Compaction) throw InvalidEvalContextException("eval context response has no compaction summary");
    if (parsed->Trace->empty()) {
        observer.OnFailed("session has no recorded activity \u2014 nothing to evaluate");
        co_return nullptr;
    }

    const auto questionCount = static_cast<std::int32_t>(questions ? questions->size() : 0);
    observer.OnStarted(context->EvalRunId, model, questionCount);
    observer.OnContextFetched(static_cast<std::int32_t>(parsed->Trace->size()),
                              static_cast<std::int32_t>(UnicodeText::Utf16Length(response.Body)),
                              parsed->Compaction->ToolResultsTotal, parsed->Compaction->ToolResultsTruncated,
                              parsed->Compaction->BytesSaved);

    context->SessionId = parsed->SessionId;
    context->TraceJson = std::move(response.Body);
    context->ContextResult = parsed;
    context->PromptTemplate = EmbeddedResources::Load("prompt-eval-question.txt");
    context->ToolsPromptTemplate = EmbeddedResources::Load("prompt-eval-question-tools.txt");
    context->Questions = questions ? std::move(questions) : MakeList<Ref<EvalQuestionDto>>();
    context->Model = std::move(model);
    co_return context;
}

}  // namespace Velmorant::Cli::Core::Eval
