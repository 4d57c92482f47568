// Daemon configuration checks and the daemon's own option scan; see DaemonConfig.hpp.
#include "velmorant-daemon/DaemonConfig.hpp"

#include <charconv>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Daemon {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    const auto left = Core::UnicodeText::Decode(a);
    const auto right = Core::UnicodeText::Decode(b);
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (!Core::UnicodeText::EqualsIgnoreCase(left[i], right[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    const auto whole = Core::UnicodeText::Decode(text);
    const auto head = Core::UnicodeText::Decode(prefix);
    if (head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (!Core::UnicodeText::EqualsIgnoreCase(whole[i], head[i])) return false;
    return true;
}

}  // namespace

DaemonConfig::DaemonConfig() = default;

DaemonConfig::DaemonConfig(const Core::PathHelpers& paths)
    : WorktreeRoot(Core::PathHelpers::Combine(paths.UserProfileDirectory(), ".tessarine/worktrees")) {}

std::vector<std::string> DaemonConfig::Validate() const {
    std::vector<std::string> errors;
    if (Platform::Text::IsBlank(ServerUrl))
        errors.emplace_back("ServerUrl is required");
    else if (!Core::HttpClientExtensions::IsAcceptableUrl(ServerUrl))
        errors.push_back("ServerUrl must be a valid http/https URL, got: " + ServerUrl);
    if (MaxConcurrentAgents <= 0) errors.emplace_back("MaxConcurrentAgents must be at least 1");
    if (Platform::Text::IsBlank(WorktreeRoot)) errors.emplace_back("WorktreeRoot is required");
    return errors;
}

bool DaemonConfig::IsRepoAllowed(std::string_view path) const {
    if (AllowedRepos.empty()) return true;
    for (const auto& pattern : AllowedRepos) {
        const std::string_view p = pattern;
        if (p.size() >= 2 && p.substr(p.size() - 2) == "/*") {
            if (StartsWithIgnoreCase(path, p.substr(0, p.size() - 1)) ||
                EqualsIgnoreCase(path, p.substr(0, p.size() - 2)))
                return true;
        } else if (EqualsIgnoreCase(path, p)) {
            return true;
        }
    }
    return false;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    text = Platform::Text::Trim(text);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t magnitude = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    const auto value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

DaemonOptions ScanDaemonOptions(const std::vector<std::string>& arguments) {
    DaemonOptions options;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--log-file") {
            options.LogFile = arguments[++i];
        } else if (arguments[i] == "--max-agents") {
            const auto& value = arguments[++i];
            const auto parsed = ParseInt32(value);
            if (!parsed || *parsed < 1) {
                options.InvalidMaxAgents = value;
                return options;
            }
            options.MaxAgents = parsed;
        }
    }
    return options;
}

}  // namespace Velmorant::Cli::Daemon
