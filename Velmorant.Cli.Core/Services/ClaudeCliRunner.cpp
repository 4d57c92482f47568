// The headless claude runner: the run in its own folder and process group, and the parsing of its
// answer. See ClaudeCliRunner.hpp.
#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"
#include "Velmorant.Cli.Core/Services/JsonElementExtensions.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/RunAsync.hpp"

namespace Velmorant::Cli::Core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Json::JsonNode;

namespace {

constexpr std::size_t ExcerptUnits = 200;

std::string FormatDouble(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(15);
    out << value;
    return out.str();
}

// The raw text of the top-level member `name` when it is an object or an array, exactly as the
// program printed it (the last one wins, as on lookup).
std::optional<std::string_view> RawContainerMember(std::string_view json, std::string_view name) {
    Platform::Json::JsonReader reader(json);
    if (!reader.Read() || reader.Token() != Platform::Json::TokenType::StartObject) return std::nullopt;
    std::optional<std::string_view> found;
    while (reader.Read() && reader.Token() == Platform::Json::TokenType::PropertyName) {
        const bool wanted = reader.ValueEquals(name);
        reader.Read();
        const auto token = reader.Token();
        const bool container =
            token == Platform::Json::TokenType::StartObject || token == Platform::Json::TokenType::StartArray;
        if (!container) {
            if (wanted) found.reset();
            continue;
        }
        const std::size_t start = reader.TokenStart();
        reader.Skip();
        if (wanted) found = json.substr(start, reader.TokenEnd() - start);
    }
    return found;
}

// The folder of one run; deleted with everything in it when the run ends, whatever the outcome.
class RunFolder {
public:
    explicit RunFolder(const ClaudeCliRunner::LogCallback& log) {
        std::error_code error;
        const fs::path temp = fs::temp_directory_path(error);
        fallback_ = error ? fs::path("/tmp") : temp;
        path_ = fallback_ / ("velmorant-claude-" + Platform::Fs::NewRandomId());
        if (!fs::create_directory(path_, error) || error) {
            log("Failed to create isolated working directory: " +
                (error ? error.message() : std::string("the folder already exists")));
            path_ = fallback_;
            owned_ = false;
        }
    }
    ~RunFolder() {
        if (!owned_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const fs::path& Path() const { return path_; }

private:
    fs::path fallback_;
    fs::path path_;
    bool owned_ = true;
};

void IgnoreBrokenPipeOnce() {
    // A judge that closes its input early must cost a logged line, never the whole process.
    static std::once_flag once;
    std::call_once(once, [] { Platform::Process::IgnoreBrokenPipeSignal(); });
}

}  // namespace

ClaudeCliRunner::ClaudeCliRunner(ClaudePaths paths, Platform::Async::IClock& clock)
    : paths_(std::move(paths)), clock_(clock) {}

std::string ClaudeCliResult::ToString() const {
    std::string text = "ClaudeCliResult { Result = " + Result + ", Model = " + Model.value_or("") +
                       ", InputTokens = " + std::to_string(InputTokens) +
                       ", OutputTokens = " + std::to_string(OutputTokens) +
                       ", CacheReadTokens = " + std::to_string(CacheReadTokens) +
                       ", CacheWriteTokens = " + std::to_string(CacheWriteTokens) + ", CostUsd = ";
    if (CostUsd) text += FormatDouble(*CostUsd);
    text += ", NumTurns = " + std::to_string(NumTurns) + " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const ClaudeCliResult& result) { return out << result.ToString(); }

std::string ClaudeCliRunner::FormatBudget(double amount) {
    // Whole cents, rounded half away from zero as the "0.##" pattern does.
    const auto cents = static_cast<long long>(std::llround(amount * 100.0));
    // Appended rather than prefixed: g++ 12 at -O3 reports a false overlap for "-" + string.
    std::string text = cents < 0 ? "-" : "";
    text += std::to_string(std::llabs(cents) / 100);
    const long long fraction = std::llabs(cents) % 100;
    if (fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
    }
    return text == "-0" ? "0" : text;
}

std::vector<std::string> ClaudeCliRunner::BuildArguments(const std::string& prompt, const std::string& model,
                                                         std::int32_t maxTurns, bool promptOnStandardInput,
                                                         const std::optional<std::string>& jsonSchema,
                                                         const std::optional<std::string>& mcpConfigJson,
                                                         const std::optional<std::vector<std::string>>& allowedTools,
                                                         std::optional<double> maxBudgetUsd) {
    std::vector<std::string> args{"-p"};
    if (!promptOnStandardInput) args.push_back(prompt);
    args.insert(args.end(), {"--output-format", "json", "--max-turns", std::to_string(maxTurns), "--model", model});
    if (maxBudgetUsd) args.insert(args.end(), {"--max-budget-usd", FormatBudget(*maxBudgetUsd)});
    if (mcpConfigJson) {
        // The judge reads untrusted session content: it gets this tool server alone (none of the
        // user's own) and no built-in tool, only the tools it was given.
        args.insert(args.end(), {"--mcp-config", *mcpConfigJson, "--strict-mcp-config", "--tools", ""});
        if (allowedTools && !allowedTools->empty()) {
            std::string joined;
            for (const auto& tool : *allowedTools) joined += (joined.empty() ? "" : ",") + tool;
            args.insert(args.end(), {"--allowedTools", joined});
        }
    } else {
        args.insert(args.end(), {"--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP"});
    }
    args.emplace_back("--disable-slash-commands");
    if (jsonSchema && !jsonSchema->empty()) args.insert(args.end(), {"--json-schema", *jsonSchema});
    return args;
}

asio::awaitable<std::optional<ClaudeCliResult>> ClaudeCliRunner::RunAsync(
    std::string prompt, Platform::Async::IClock::Duration timeLimit, LogCallback log, std::string model,
    std::int32_t maxTurns, bool promptOnStandardInput, std::optional<std::string> jsonSchema,
    std::optional<std::string> mcpConfigJson, std::optional<std::vector<std::string>> allowedTools,
    std::optional<double> maxBudgetUsd, Platform::Async::CancelToken token) const {
    if (mcpConfigJson && (!allowedTools || allowedTools->empty()))
        throw std::invalid_argument("allowedTools must be a non-empty list when mcpConfigJson is supplied");
    if (!log) throw std::invalid_argument("log callback is required");
    token.ThrowIfCancellationRequested();
    IgnoreBrokenPipeOnce();

    RunFolder folder(log);
    Platform::Process::ProcessStartInfo info;
    info.Program = "claude";
    info.Arguments = BuildArguments(prompt, model, maxTurns, promptOnStandardInput, jsonSchema, mcpConfigJson,
                                    allowedTools, maxBudgetUsd);
    info.WorkingDirectory = folder.Path();
    info.SetEnvironment = {{"VELMORANT_SKIP", "1"}};
    info.RemoveEnvironment = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
    std::optional<std::string> input;
    if (promptOnStandardInput) input = std::move(prompt);

    // Writing the prompt, reading both outputs and the wait run at once (a judge that prints a lot
    // before it reads its input cannot stall), all under the time limit counted from the start. A
    // judge that refused its prompt has nothing left to answer: it must not hold the run to the limit.
    Platform::Process::ProcessResult run;
    bool timedOut = false;
    try {
        run = co_await Platform::Process::RunAsync(std::move(info), std::move(input), timeLimit, clock_,
                                                   Platform::Process::InputFailure::EndsRun, std::move(token));
    } catch (const Platform::Process::ProcessTimeoutException& e) {
        // What a caller sees of a time-out is a line and no result.
        run = e.Partial;
        timedOut = true;
    }

    // A limit that struck while the prompt was still being written reads as a failed write.
    if (run.StandardInputError) {
        const std::string reason = run.StandardInputError == asio::error::operation_aborted
                                       ? std::string("The operation was cancelled.")
                                       : run.StandardInputError.message();
        log("Failed to stream prompt to claude stdin: " + reason);
        co_return std::nullopt;
    }
    if (timedOut) {
        const double seconds = std::chrono::duration<double>(timeLimit).count();
        log("Claude process timed out (" + std::to_string(static_cast<long long>(std::nearbyint(seconds))) +
            "s), killing");
        co_return std::nullopt;
    }

    const int exitCode = run.Exit.ExitCode;
    std::optional<ClaudeCliResult> result;
    if (exitCode != 0) {
        log("Claude exited with code " + std::to_string(exitCode) +
            ", stderr: " + std::string(UnicodeText::Utf16Prefix(run.StandardError, ExcerptUnits)));
        if (!UnicodeText::TrimWhiteSpace(run.StandardOutput).empty())
            log("Claude stdout (exit " + std::to_string(exitCode) +
                "): " + std::string(UnicodeText::Utf16Prefix(run.StandardOutput, ExcerptUnits)));
        result = ParseJsonResponseOnly(run.StandardOutput);
        if (result) {
            log("Recovered result from stdout despite non-zero exit code");
            co_return result;
        }
    } else {
        result = ParseResponse(run.StandardOutput);
        if (result) co_return result;
    }

    if (jsonSchema && !jsonSchema->empty()) {
        log("Skipping transcript fallback: --json-schema was required and not satisfied");
        co_return std::nullopt;
    }
    result = TryReadTranscriptFallback(run.StandardOutput, log);
    if (result) log("Recovered result from session transcript (fallback)");
    co_return result;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::ParseJsonResponseOnly(std::string_view standardOutput) {
    JsonNode root;
    try {
        root = JsonNode::Parse(standardOutput);
    } catch (const Platform::Json::JsonException&) {
        return std::nullopt;
    }
    if (!root.IsObject()) return std::nullopt;
    if (const auto raw = RawContainerMember(standardOutput, "structured_output"))
        return BuildResult(root, std::string(*raw));
    if (const JsonNode* result = root.Find("result"); result != nullptr && result->IsString()) {
        const auto trimmed = UnicodeText::TrimWhiteSpace(result->AsString());
        if (!trimmed.empty()) return BuildResult(root, std::string(trimmed));
    }
    return std::nullopt;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::ParseResponse(std::string_view standardOutput) {
    if (auto result = ParseJsonResponseOnly(standardOutput)) return result;
    const auto trimmed = UnicodeText::TrimWhiteSpace(standardOutput);
    if (trimmed.empty() || trimmed.front() == '[' || trimmed.front() == '{') return std::nullopt;
    ClaudeCliResult plain;
    plain.Result = std::string(trimmed);
    return plain;
}

ClaudeCliResult ClaudeCliRunner::BuildResult(const JsonNode& root, std::string resultText) {
    ClaudeCliResult result;
    if (const JsonNode* cost = root.IsObject() ? root.Find("total_cost_usd") : nullptr;
        cost != nullptr && cost->GetKind() == JsonNode::Kind::Number) {
        const std::string& digits = cost->AsNumberText();
        double value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc{} && end == digits.data() + digits.size()) result.CostUsd = value;
    }
    result.NumTurns = static_cast<std::int32_t>(JsonElementExtensions::Num(root, "num_turns").value_or(0));
    if (const JsonNode* usage = JsonElementExtensions::Obj(root, "modelUsage")) {
        for (const auto& [name, figures] : usage->AsObject()) {
            if (!result.Model) result.Model = name;
            result.InputTokens += JsonElementExtensions::Num(figures, "inputTokens").value_or(0);
            result.OutputTokens += JsonElementExtensions::Num(figures, "outputTokens").value_or(0);
            result.CacheReadTokens += JsonElementExtensions::Num(figures, "cacheReadInputTokens").value_or(0);
            result.CacheWriteTokens += JsonElementExtensions::Num(figures, "cacheCreationInputTokens").value_or(0);
        }
    }
    result.Result = std::move(resultText);
    return result;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::TryReadTranscriptFallback(std::string_view standardOutput,
                                                                          const LogCallback& log) const {
    try {
        const JsonNode root = JsonNode::Parse(standardOutput);
        const JsonNode* id = root.IsObject() ? root.Find("session_id") : nullptr;
        if (id == nullptr || !id->IsString() || id->AsString().empty()) return std::nullopt;
        const std::string& sessionId = id->AsString();
        const auto path = FindTranscriptFile(sessionId);
        if (!path) {
            log("Transcript fallback: could not find " + sessionId + ".jsonl");
            return std::nullopt;
        }
        auto text = ExtractLastAssistantText(*path);
        if (!text || UnicodeText::TrimWhiteSpace(*text).empty()) {
            log("Transcript fallback: no assistant text found in transcript");
            return std::nullopt;
        }
        return BuildResult(root, std::move(*text));
    } catch (const std::exception& e) {
        log(std::string("Transcript fallback failed: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> ClaudeCliRunner::FindTranscriptFile(std::string_view sessionId) const {
    const std::string wanted = std::string(sessionId) + ".jsonl";
    std::error_code error;
    const fs::path root = paths_.ProjectsDir();
    if (!fs::is_directory(root, error)) return std::nullopt;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error) return std::nullopt;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        if (it->path().filename() == wanted && it->is_regular_file(error)) return it->path().string();
    }
    return std::nullopt;
}

std::optional<std::string> ClaudeCliRunner::ExtractLastAssistantText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Could not read the transcript '" + path + "'");
    std::optional<std::string> answer;
    std::string line;
    while (std::getline(file, line)) {
        if (UnicodeText::TrimWhiteSpace(line).empty()) continue;
        try {
            const JsonNode entry = JsonNode::Parse(line);
            if (!entry.IsObject()) continue;
            const JsonNode* type = entry.Find("type");
            if (type == nullptr || !type->IsString() || type->AsString() != "assistant") continue;
            const JsonNode* message = JsonElementExtensions::Obj(entry, "message");
            const JsonNode* content = message != nullptr ? JsonElementExtensions::Arr(*message, "content") : nullptr;
            if (content == nullptr) continue;
            for (const JsonNode& block : content->AsArray()) {
                if (!block.IsObject()) continue;
                const JsonNode* blockType = block.Find("type");
                const JsonNode* text = block.Find("text");
                if (blockType == nullptr || !blockType->IsString() || blockType->AsString() != "text") continue;
                if (text == nullptr || !text->IsString()) continue;
                const auto trimmed = UnicodeText::TrimWhiteSpace(text->AsString());
                if (!trimmed.empty()) answer = std::string(trimmed);
            }
        } catch (const std::exception&) {
            // A malformed line is skipped; the transcript is still useful around it.
        }
    }
    if (file.bad()) throw std::runtime_error("Could not read the transcript '" + path + "'");
    return answer;
}

}  // namespace Velmorant::Cli::Core
