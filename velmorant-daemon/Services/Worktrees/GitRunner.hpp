// GitRunner: every git call of the daemon (worktrees, fetches, remote lookups, snapshots) runs here:
// argument list without a shell, prompts off, both pipes drained, a time limit that kills the whole
// process group. Holds only its clock and is const; safe to use from any coroutine on any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/process/ProcessStartInfo.hpp"

namespace Velmorant::Cli::Daemon::Services {

// A git call that failed or ran out of time; the message is meant for people (credentials masked).
// The runtime_error is shared with the time-out category, so each form builds it itself.
class GitException : public virtual std::runtime_error {
public:
    explicit GitException(const std::string& message) : std::runtime_error(message) {}

protected:
    struct Derived {};
    explicit GitException(Derived) : std::runtime_error(std::string()) {}
};

// A git call past its time limit: a git failure and a time-out alike.
class GitTimeoutException : public GitException, public Platform::Async::TimeoutException {
public:
    explicit GitTimeoutException(const std::string& message)
        : std::runtime_error(message),
          GitException(GitException::Derived{}),
          Platform::Async::TimeoutException(Platform::Async::TimeoutException::Derived{}) {}
};

struct GitResult {
    int ExitCode = 0;
    std::string StandardOutput;
    // With any "scheme://user:password@" credentials masked.
    std::string StandardError;
};

class GitRunner {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr Duration DefaultTimeLimit = std::chrono::seconds(60);
    static constexpr Duration FetchTimeLimit = std::chrono::seconds(120);

    // The time limits run on `clock`, which must outlive the runner.
    explicit GitRunner(Platform::Async::IClock& clock) : clock_(clock) {}

    // "git" from PATH with these arguments in this folder; standard output and error captured,
    // standard input /dev/null, GIT_TERMINAL_PROMPT=0 and GCM_INTERACTIVE=Never over the daemon's
    // environment.
    static Platform::Process::ProcessStartInfo NewGitPsi(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& arguments);

    // Runs git to its end and returns its exit code and output, whatever the code. When the limit
    // passes, git's process group is killed and GitTimeoutException raised ("git <args> timed out
    // after <n>s"). A start failure raises ProcessStartException; the token,
    // OperationCancelledException (the group killed as well).
    boost::asio::awaitable<GitResult> RunAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                               Duration timeLimit, Platform::Async::CancelToken token) const;

    // As RunAsync; a non-zero exit raises GitException "git <args> failed: <standard error>".
    boost::asio::awaitable<GitResult> RunCheckedAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                                      Duration timeLimit, Platform::Async::CancelToken token) const;

    // As RunCheckedAsync with every failure swallowed (the token's included); true when git succeeded.
    boost::asio::awaitable<bool> RunBestEffortAsync(std::filesystem::path folder, std::vector<std::string> arguments,
                                                    Duration timeLimit, Platform::Async::CancelToken token) const;

    // The folder's origin remote, normalised as the server names repositories, or none when git
    // fails, prints nothing or passes the limit (its group killed). A start failure and the token
    // raise as in RunAsync.
    boost::asio::awaitable<std::optional<std::string>> NormalizedOriginAsync(std::filesystem::path folder,
                                                                             Duration timeLimit,
                                                                             Platform::Async::CancelToken token) const;

    // "git" and the arguments joined with single blanks, unquoted.
    static std::string DescribeCommand(const std::vector<std::string>& arguments);

    // Replaces the user part of every "scheme://user[:password]@" with "***".
    static std::string MaskCredentials(std::string_view text);

private:
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Daemon::Services
