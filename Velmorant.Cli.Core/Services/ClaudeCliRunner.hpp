// One headless run of the claude program in print mode, and the parsing of what it prints.
// Holds only the agent's folders and the clock: runs are independent and may proceed in parallel
// from any thread; one run calls its log callback one line at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"

namespace Velmorant::Cli::Core {

// What one run answered. Compared by value over every member.
struct ClaudeCliResult {
    std::string Result;
    std::optional<std::string> Model;
    std::int64_t InputTokens = 0;
    std::int64_t OutputTokens = 0;
    std::int64_t CacheReadTokens = 0;
    std::int64_t CacheWriteTokens = 0;
    std::optional<double> CostUsd;
    std::int32_t NumTurns = 0;

    bool operator==(const ClaudeCliResult&) const = default;
    // "ClaudeCliResult { Result = ..., Model = ..., ..., NumTurns = ... }".
    [[nodiscard]] std::string ToString() const;
};
std::ostream& operator<<(std::ostream& out, const ClaudeCliResult& result);

class ClaudeCliRunner {
public:
    // `clock` times the runs and must outlive the runner; `paths` says where transcripts are.
    ClaudeCliRunner(ClaudePaths paths, Platform::Async::IClock& clock);

    using LogCallback = std::function<void(const std::string&)>;

    // Runs "claude" from PATH once in a fresh folder of its own under the temporary folder, which
    // is deleted afterwards. Everything that goes wrong on the program's side is one line to `log`
    // and no result. Raises std::invalid_argument for tool servers without tools, what the process
    // layer raises when the program cannot be started, OperationCancelledException when `token`
    // fires (the program and its group are killed first), and std::logic_error for usage figures
    // that are not numbers.
    boost::asio::awaitable<std::optional<ClaudeCliResult>> RunAsync(
        std::string prompt, Platform::Async::IClock::Duration timeLimit, LogCallback log, std::string model,
        std::int32_t maxTurns, bool promptOnStandardInput, std::optional<std::string> jsonSchema,
        std::optional<std::string> mcpConfigJson, std::optional<std::vector<std::string>> allowedTools,
        std::optional<double> maxBudgetUsd, Platform::Async::CancelToken token) const;

    // The program's argument list after its name (empty elements are real, empty arguments).
    static std::vector<std::string> BuildArguments(const std::string& prompt, const std::string& model,
                                                   std::int32_t maxTurns, bool promptOnStandardInput,
                                                   const std::optional<std::string>& jsonSchema,
                                                   const std::optional<std::string>& mcpConfigJson,
                                                   const std::optional<std::vector<std::string>>& allowedTools,
                                                   std::optional<double> maxBudgetUsd);
    // At most two decimals, a point, no trailing zeros: 1.0 is "1", 0.5 is "0.5".
    static std::string FormatBudget(double amount);

    // The answer of a successful exit: JSON, else plain text that does not look like JSON.
    static std::optional<ClaudeCliResult> ParseResponse(std::string_view standardOutput);
    // The JSON answer alone: "structured_output" (an object or array, as printed), else "result".
    static std::optional<ClaudeCliResult> ParseJsonResponseOnly(std::string_view standardOutput);
    // Usage figures from the top-level object, with the given answer text.
    static ClaudeCliResult BuildResult(const Platform::Json::JsonNode& root, std::string resultText);
    // The last assistant text of the session transcript named by the output's "session_id".
    std::optional<ClaudeCliResult> TryReadTranscriptFallback(std::string_view standardOutput,
                                                             const LogCallback& log) const;
    // "<session id>.jsonl" anywhere below the claude projects folder.
    std::optional<std::string> FindTranscriptFile(std::string_view sessionId) const;
    static std::optional<std::string> ExtractLastAssistantText(const std::string& path);

private:
    ClaudePaths paths_;
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Core
