// WorktreeManager: every agent's private working copy (a git worktree on its own branch, from a
// fetched ref, or a standalone snapshot), its removal, and the start-up clean-up of leftovers.
// Calls may overlap (a removal beside a creation): the git steps that change one repository's
// worktrees run one at a time, and the journal serialises its own file. File-system work runs off
// the shared pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/GitRunner.hpp"
#include "velmorant-daemon/Services/WorktreeInfo.hpp"
#include "velmorant-daemon/Services/WorktreeJournal.hpp"

namespace Velmorant::Cli::Daemon::Services {

struct WorktreeManagerOptions {
    GitRunner::Duration GitTimeLimit = GitRunner::DefaultTimeLimit;
    GitRunner::Duration FetchTimeLimit = GitRunner::FetchTimeLimit;
    // Where this daemon records the worktrees it makes (beside its name lock); none keeps no record.
    std::optional<std::filesystem::path> JournalPath{};
};

class WorktreeManager {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.WorktreeManager";

    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleaningUp{
        "LogCleaningUp", Platform::Log::LogLevel::Information, "Cleaning up orphaned worktree: {Path}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleanupFailed{
        "LogCleanupFailed", Platform::Log::LogLevel::Warning, "Failed to clean up {Path}"};

    // The configuration must outlive the manager.
    WorktreeManager(const DaemonConfig& config, Platform::Log::Logger logger, WorktreeManagerOptions options = {});

    // A new working copy of sourceRepo under "<sourceRepo>/.tessarine/worktrees/<name>". A given
    // ref is fetched from origin first (ignored for a snapshot). An absolute sourceRepo and a ref
    // that git reads as a ref name are required (std::invalid_argument before any git call). On a
    // failure whatever the call made is undone as far as it can be, and the first failure raised.
    boost::asio::awaitable<WorktreeInfo> CreateAsync(std::string sourceRepo, std::optional<std::string> name,
                                                     std::optional<std::string> refToFetch,
                                                     Platform::Async::CancelToken token);

    // Removes the worktree; its branch (when asked) and its fetched ref at best effort. Raises when
    // "git worktree remove" fails: the worktree then stays recorded for the next start-up.
    boost::asio::awaitable<void> RemoveAsync(WorktreeInfo worktree, bool deleteBranch,
                                             Platform::Async::CancelToken token);

    // Once at start-up, with this daemon's name lock held: removes what an earlier run of the same
    // name recorded and left, then every subfolder of the worktree root and of each allowed
    // repository's worktree folder except those kept. A root that cannot be listed raises.
    boost::asio::awaitable<void> CleanupOrphanedAsync(std::optional<std::vector<std::string>> keep = std::nullopt,
                                                      Platform::Async::CancelToken token = {});

    // True when "git rev-parse HEAD" succeeds in the folder within the time limit; any failure is
    // false (only the token's cancellation raises).
    boost::asio::awaitable<bool> IsGitRepoWithCommitsAsync(std::string folder, Platform::Async::CancelToken token);

    // Deletes every direct subfolder of root not in keep (letter case ignored), logging each; a
    // failed deletion is logged and passed over. A missing root is skipped. Blocks.
    void CleanupDirectory(const std::filesystem::path& root, const std::vector<std::string>& keep);

    // Copies source into destination: regular files (links followed) and folders, never ".git",
    // never the source's own ".tessarine" nor a folder already copied (so link loops end); FIFOs,
    // sockets, devices and dangling links are passed over unopened. An existing file fails the copy.
    // Blocks; the token is checked between entries.
    static void CopyDirectory(const std::filesystem::path& source, const std::filesystem::path& destination,
                              Platform::Async::CancelToken token = {});

    // Why git would not take ref as the name of a ref to fetch (or would read it as an option);
    // empty when it would.
    static std::optional<std::string> DescribeInvalidRef(std::string_view ref);

    // "agent-" and 14 lower-case hexadecimal digits.
    static std::string NewWorktreeName();

private:
    struct Layout {
        std::string Name;
        std::filesystem::path Folder;  // <source>/.tessarine/worktrees
        std::string Path;
        std::string Branch;
        std::string FetchedRef;
    };
    static Layout LayoutFor(const std::string& sourceRepo, const std::string& name);
    static bool IsOwnLeftover(const WorktreeInfo& worktree);

    boost::asio::awaitable<WorktreeInfo> CreateGitWorktreeAsync(const std::string& sourceRepo, const Layout& layout,
                                                                const std::optional<std::string>& refToFetch,
                                                                Platform::Async::CancelToken token);
    boost::asio::awaitable<WorktreeInfo> CreateSnapshotAsync(const std::string& sourceRepo, const Layout& layout,
                                                             Platform::Async::CancelToken token);
    // Takes back what a failed creation made; true when nothing of it is left on disk.
    boost::asio::awaitable<bool> UndoAsync(const WorktreeInfo& worktree, bool ownBranch);
    boost::asio::awaitable<void> RemoveLeftoversAsync(Platform::Async::CancelToken token);
    boost::asio::awaitable<void> Record(const WorktreeInfo& worktree);
    boost::asio::awaitable<void> Forget(const std::string& path);
    // Held across each git step that adds or removes a worktree or its branch of that repository.
    Platform::Async::AsyncSemaphore& GateOf(const std::string& sourceRepo);

    // git reads every worktree of a repository while it adds or removes one, and fails when
    // another git takes one of them away meanwhile ("Invalid path '.git/worktrees/...'"). One gate
    // per repository, kept for the manager's life; the map is guarded by its mutex.
    struct Gates {
        std::mutex Mutex;
        std::map<std::string, std::unique_ptr<Platform::Async::AsyncSemaphore>> ByRepository;
    };

    const DaemonConfig& config_;
    Platform::Log::Logger logger_;
    WorktreeManagerOptions options_;
    GitRunner git_;
    std::optional<WorktreeJournal> journal_;
    std::unique_ptr<Gates> gates_ = std::make_unique<Gates>();
};

}  // namespace Velmorant::Cli::Daemon::Services
