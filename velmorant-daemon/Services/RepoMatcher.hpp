// RepoMatcher: answers the server's repository lookups, the local checkouts whose origin names a
// given GitHub repository, from the server's candidates, the known repositories and the allowed
// ones. Lookups run concurrently; the only shared state is the origin cache, which guards itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"

namespace Velmorant::Cli::Daemon::Services {

// The host of the repositories the server speaks of; the launch's origin check uses it too.
inline constexpr std::string_view GitHubHostName = "github.com";

class RepoMatcher {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.RepoMatcher";

    RepoMatcher(std::shared_ptr<const DaemonConfig> config, Platform::Log::Logger logger,
                Platform::Async::IClock& clock = Platform::Async::SystemClock::Instance());
    ~RepoMatcher();
    RepoMatcher(const RepoMatcher&) = delete;
    RepoMatcher& operator=(const RepoMatcher&) = delete;

    // Repository roots in candidate order, without duplicates, possibly none. The token's
    // cancellation raises OperationCancelledException (a running git is killed).
    boost::asio::awaitable<std::vector<std::string>> FindAsync(std::string owner, std::string repo,
                                                               std::vector<std::string> candidatePaths,
                                                               Platform::Async::CancelToken token);

private:
    struct Cache;
    std::shared_ptr<const DaemonConfig> config_;
    Platform::Log::Logger logger_;
    Platform::Async::IClock& clock_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace Velmorant::Cli::Daemon::Services
