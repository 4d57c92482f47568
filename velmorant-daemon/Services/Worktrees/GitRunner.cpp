// The daemon's git calls over the process layer; see GitRunner.hpp.
#include "velmorant-daemon/Services/Worktrees/GitRunner.hpp"

#include <optional>

#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"
#include "platform/process/RunAsync.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelToken;
using Platform::Process::ProcessResult;
using Platform::Process::ProcessStartInfo;
using Platform::Process::StdioMode;

namespace {

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL's authority ends in running text: a path, a query, white space or quoting.
bool EndsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' ||
           c == '"' || c == '`' || c == '<' || c == '>';
}

}  // namespace

ProcessStartInfo GitRunner::NewGitPsi(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    ProcessStartInfo info;
    info.Program = "git";
    info.Arguments = arguments;
    info.WorkingDirectory = folder;
    info.SetEnvironment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};
    // A daemon's own standard input may be the developer's terminal; git must never read it.
    info.StandardInput = StdioMode::Null;
    info.StandardOutput = StdioMode::Pipe;
    info.StandardError = StdioMode::Pipe;
    return info;
}

asio::awaitable<GitResult> GitRunner::RunAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                               Duration timeLimit, CancelToken token) const {
    std::optional<Platform::Process::ProcessResult> result;
    try {
        result = co_await Platform::Process::RunAsync(NewGitPsi(folder, arguments), std::nullopt, timeLimit, clock_,
                                                      Platform::Process::InputFailure::IsReported, token);
    } catch (const Platform::Process::ProcessTimeoutException&) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count();
        throw GitTimeoutException(
            MaskCredentials(DescribeCommand(arguments) + " timed out after " + std::to_string(seconds) + "s"));
    }
    co_return GitResult{result->Exit.ExitCode, std::move(result->StandardOutput),
                        MaskCredentials(result->StandardError)};
}

asio::awaitable<GitResult> GitRunner::RunCheckedAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                                      Duration timeLimit, CancelToken token) const {
    auto result = co_await RunAsync(std::move(folder), arguments, timeLimit, token);
    if (result.ExitCode != 0)
        throw GitException(MaskCredentials(DescribeCommand(arguments) + " failed: ") + result.StandardError);
    co_return result;
}

asio::awaitable<bool> GitRunner::RunBestEffortAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                                    Duration timeLimit, CancelToken token) const {
    try {
        co_await RunCheckedAsync(std::move(folder), std::move(arguments), timeLimit, token);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

asio::awaitable<std::optional<std::string>> GitRunner::NormalizedOriginAsync(std::filesystem::path folder,
                                                                             Duration timeLimit,
                                                                             CancelToken token) const {
    GitResult result;
    // Named, not braced in the call: g++ 12 mishandles initializer lists inside co_await expressions.
    std::vector<std::string> arguments{"remote", "get-url", "origin"};
    try {
        result = co_await RunAsync(std::move(folder), std::move(arguments), timeLimit, token);
    } catch (const GitTimeoutException&) {
        co_return std::nullopt;
    }
    const auto text = Platform::Text::Trim(result.StandardOutput);
    if (result.ExitCode != 0 || text.empty()) co_return std::nullopt;
    co_return Core::Config::RemoteMatcher::NormalizeRemoteUrl(text);
}

std::string GitRunner::DescribeCommand(const std::vector<std::string>& arguments) {
    std::string text = "git";
    for (const auto& argument : arguments) {
        text += ' ';
        text += argument;
    }
    return text;
}

std::string GitRunner::MaskCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
        from = at + 3;
        std::size_t schemeStart = at;
        while (schemeStart > copied && IsSchemeChar(text[schemeStart - 1])) --schemeStart;
        while (schemeStart < at && !IsAlpha(text[schemeStart])) ++schemeStart;
        if (schemeStart == at) continue;
        const std::size_t userStart = at + 3;
        std::size_t end = userStart;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        // The last "@" of the authority ends the user part: a password may carry an unescaped "@".
        const auto atSign = text.substr(userStart, end - userStart).rfind('@');
        if (atSign == std::string_view::npos || atSign == 0) continue;
        out.append(text.substr(copied, userStart - copied));
        out += "***";
        copied = userStart + atSign;
        from = copied;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace Velmorant::Cli::Daemon::Services
