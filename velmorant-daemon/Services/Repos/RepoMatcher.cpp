// The repository matcher: candidates merged from the request, the known repositories and the
// allowed ones, walked up to their checkout roots, origins read through a 60 s cache. The cache is
// the only shared state, behind one mutex; file-system walks run off the shared pool.
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"
#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/text/Ascii.hpp"
#include "velmorant-daemon/Services/Worktrees/GitRunner.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Core::Config::RepoPathStore;
using Platform::Async::CancelToken;
using Platform::Json::DateTimeOffset;

struct RepoMatcher::Cache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;
    // Expiry times are UTC, yet they must move with the injected clock: the wall time at creation
    // plus the clock's progress since.
    DateTimeOffset wallAtStart = DateTimeOffset::UtcNow();
    Platform::Async::IClock::TimePoint clockAtStart;
};

namespace {

bool ContainsPath(const std::vector<std::string>& paths, std::string_view path) {
    for (const auto& seen : paths)
        if (RepoPathStore::SamePath(seen, path)) return true;
    return false;
}

std::int64_t TicksOf(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<
               std::chrono::duration<std::int64_t, std::ratio<1, DateTimeOffset::TicksPerSecond>>>(duration)
        .count();
}

}  // namespace

std::string RepoMatcher::CacheEntry::ToString() const {
    return "CacheEntry { Expires = " + Expires.ToString() + ", NormalizedRemote = " + NormalizedRemote.value_or("") +
           " }";
}

RepoMatcher::RepoMatcher(std::shared_ptr<const DaemonConfig> config,
                         std::shared_ptr<const Core::Config::RepoPathStore> knownRepos, Platform::Log::Logger logger,
                         Platform::Async::IClock& clock)
    : config_(std::move(config)),
      knownRepos_(std::move(knownRepos)),
      logger_(std::move(logger)),
      clock_(clock),
      cache_(std::make_unique<Cache>()) {
    cache_->clockAtStart = clock_.Now();
}

RepoMatcher::~RepoMatcher() = default;

DateTimeOffset RepoMatcher::UtcNow() const {
    return cache_->wallAtStart.AddTicks(TicksOf(clock_.Now() - cache_->clockAtStart));
}

asio::awaitable<std::vector<std::string>> RepoMatcher::FindAsync(std::string owner, std::string repo,
                                                                 std::vector<std::string> candidatePaths,
                                                                 CancelToken token) {
    const std::string target = std::string(GitHubHostName) + "/" + owner + "/" + repo;
    const auto candidates = co_await MergeCandidatesAsync(std::move(candidatePaths));

    std::vector<std::string> visitedRoots;
    std::vector<std::string> answer;
    for (const auto& candidate : candidates) {
        token.ThrowIfCancellationRequested();
        try {
            const auto root =
                co_await Platform::Async::RunBlockingAsync([&candidate] { return WalkUpToGitRoot(candidate); });
            if (!root || ContainsPath(visitedRoots, *root)) continue;
            visitedRoots.push_back(*root);
            const auto origin = co_await GetNormalizedOriginAsync(*root, token);
            if (origin && Platform::Text::EqualsIgnoreCase(*origin, target)) answer.push_back(*root);
        } catch (const Platform::Async::OperationCancelledException&) {
            if (token.IsCancellationRequested()) throw;
            LogCandidateFailed(logger_, std::current_exception(), candidate);
        } catch (...) {
            LogCandidateFailed(logger_, std::current_exception(), candidate);
        }
    }
    co_return answer;
}

asio::awaitable<std::vector<std::string>> RepoMatcher::MergeCandidatesAsync(std::vector<std::string> requestPaths) {
    std::vector<std::string> merged;
    auto add = [&merged](std::string_view path) {
        if (Platform::Text::Trim(path).empty()) return;
        auto full = TryNormalize(path);
        if (full && !ContainsPath(merged, *full)) merged.push_back(std::move(*full));
    };
    for (const auto& path : requestPaths) add(path);

    std::vector<std::string> known;
    try {
        known = co_await knownRepos_->GetSortedPathsAsync();
    } catch (...) {
        LogPersistedLoadFailed(logger_, std::current_exception());
    }
    for (const auto& path : known) add(path);

    for (const auto& entry : config_->AllowedRepos) {
        std::string_view folder = entry;
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '*')) folder.remove_suffix(1);
        add(folder);
    }
    co_return merged;
}

std::optional<std::string> RepoMatcher::TryNormalize(std::string_view path) {
    try {
        return RepoPathStore::NormalizePath(path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> RepoMatcher::WalkUpToGitRoot(const std::string& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    fs::path current = folder;
    for (int looked = 0; looked < MaxWalkFolders; ++looked) {
        // A worktree's or submodule's ".git" is a file; either form marks the root.
        if (fs::exists(current / ".git", error)) return current.string();
        const auto parent = current.parent_path();
        if (parent.empty() || parent == current) return std::nullopt;
        current = parent;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> RepoMatcher::GetNormalizedOriginAsync(std::string root, CancelToken token) {
    const auto now = UtcNow();
    {
        std::lock_guard lock(cache_->mutex);
        const auto hit = cache_->entries.find(root);
        if (hit != cache_->entries.end() && now < hit->second.Expires) co_return hit->second.NormalizedRemote;
    }
    // A root whose git hangs counts as having no origin.
    const auto origin = co_await GitRunner(clock_).NormalizedOriginAsync(root, GitTimeLimit, token);
    {
        std::lock_guard lock(cache_->mutex);
        cache_->entries.insert_or_assign(root, CacheEntry{now.AddTicks(TicksOf(CacheTimeToLive)), origin});
    }
    EvictExpired(now);
    co_return origin;
}

void RepoMatcher::EvictExpired(DateTimeOffset now) {
    std::lock_guard lock(cache_->mutex);
    std::erase_if(cache_->entries, [now](const auto& item) { return item.second.Expires <= now; });
}

}  // namespace Velmorant::Cli::Daemon::Services
