// RepoMatcher: answers the server's repository lookups, the local checkouts whose origin names a
// given GitHub repository, from the server's candidates, the known repositories and the allowed
// ones. Lookups run concurrently; the only shared state is the origin cache, which guards itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/json/DateTimeOffset.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"

namespace Velmorant::Cli::Daemon::Services {

// The host of the repositories the server speaks of; the launch's origin check uses it too.
inline constexpr std::string_view GitHubHostName = "github.com";

class RepoMatcher {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.RepoMatcher";

    // `knownRepos` adds the recently used repositories to every search's candidates; the clock must
    // outlive the matcher.
    RepoMatcher(std::shared_ptr<const DaemonConfig> config,
                std::shared_ptr<const Core::Config::RepoPathStore> knownRepos, Platform::Log::Logger logger,
                Platform::Async::IClock& clock);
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

    // What one root's origin was, up to `Expires` (UTC); an absent remote is remembered as well.
    struct CacheEntry {
        Platform::Json::DateTimeOffset Expires;
        std::optional<std::string> NormalizedRemote;
        friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
        // "CacheEntry { Expires = <time>, NormalizedRemote = <text> }"
        std::string ToString() const;
    };

    static constexpr auto CacheTimeToLive = std::chrono::seconds(60);
    static constexpr int MaxWalkFolders = 10;
    static constexpr auto GitTimeLimit = std::chrono::milliseconds(5000);

    static constexpr Platform::Log::LogDefinition<std::string_view> LogCandidateFailed{
        "LogCandidateFailed", Platform::Log::LogLevel::Debug, "Failed to inspect candidate path {Path}"};
    static constexpr Platform::Log::LogDefinition<> LogPersistedLoadFailed{
        "LogPersistedLoadFailed", Platform::Log::LogLevel::Debug, "Failed to load persisted RepoPathStore entries"};
    static_assert(LogCandidateFailed.EventId == 1303867257);
    static_assert(LogPersistedLoadFailed.EventId == 1943052631);

    boost::asio::awaitable<std::vector<std::string>> MergeCandidatesAsync(std::vector<std::string> requestPaths);
    static std::optional<std::string> TryNormalize(std::string_view path);
    // Blocking: looks at the file system.
    static std::optional<std::string> WalkUpToGitRoot(const std::string& folder);
    boost::asio::awaitable<std::optional<std::string>> GetNormalizedOriginAsync(std::string root,
                                                                                Platform::Async::CancelToken token);
    void EvictExpired(Platform::Json::DateTimeOffset now);
    Platform::Json::DateTimeOffset UtcNow() const;

    std::shared_ptr<const DaemonConfig> config_;
    std::shared_ptr<const Core::Config::RepoPathStore> knownRepos_;
    Platform::Log::Logger logger_;
    Platform::Async::IClock& clock_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace Velmorant::Cli::Daemon::Services
