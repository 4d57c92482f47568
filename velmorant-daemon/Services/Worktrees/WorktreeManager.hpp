// WorktreeManager: every agent's private working copy (a git worktree on its own branch, from a
// fetched ref, or a standalone snapshot), its removal, and the start-up clean-up of leftovers and
// of the agents a killed run left behind. It removes only worktree folders it made itself.
// Calls may overlap (a removal beside a creation): the git steps that change one repository's
// worktrees run one at a time, the set of made folders has its own mutex, and the journal
// serialises its own file. File-system work runs off the shared pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/async/KeyedLocks.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Worktrees/GitRunner.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeInfo.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeJournal.hpp"

namespace Velmorant::Cli::Daemon::Services {

// Bounds of a snapshot's copy, which the serial command queue waits for.
struct SnapshotLimits {
    static constexpr std::uintmax_t DefaultMaxBytes = std::uintmax_t{2} << 30;  // 2 GiB
    static constexpr std::chrono::seconds DefaultTimeLimit{120};

    std::uintmax_t MaxBytes = DefaultMaxBytes;
    std::chrono::steady_clock::duration TimeLimit = DefaultTimeLimit;
};

struct WorktreeManagerOptions {
    // How long the agents a killed run left get to end after SIGTERM, and after SIGKILL.
    static constexpr std::chrono::seconds DefaultLeftoverProcessGrace{3};

    GitRunner::Duration GitTimeLimit = GitRunner::DefaultTimeLimit;
    GitRunner::Duration FetchTimeLimit = GitRunner::FetchTimeLimit;
    // Where this daemon records the worktrees it makes (beside its name lock); none keeps no record.
    std::optional<std::filesystem::path> JournalPath{};
    SnapshotLimits Snapshot{};
    std::chrono::milliseconds LeftoverProcessGrace = DefaultLeftoverProcessGrace;
};

class WorktreeManager {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.WorktreeManager";

    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleaningUp{
        "LogCleaningUp", Platform::Log::LogLevel::Information, "Cleaning up orphaned worktree: {Path}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCleanupFailed{
        "LogCleanupFailed", Platform::Log::LogLevel::Warning, "Failed to clean up {Path}"};
    static constexpr Platform::Log::LogDefinition<int, std::string_view, std::string_view, std::string_view>
        LogProcessNotRecorded{"LogProcessNotRecorded", Platform::Log::LogLevel::Warning,
                              "Cannot record agent process {Pid} of {Path} in {Journal}: {Error} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogForeignJournalEntry{
        "LogForeignJournalEntry", Platform::Log::LogLevel::Warning,
        "Ignoring a worktree journal entry this daemon did not write: {Path}"};
    static constexpr Platform::Log::LogDefinition<std::size_t, std::size_t> LogLeftoverProcessesEnded{
        "LogLeftoverProcessesEnded", Platform::Log::LogLevel::Information,
        "Ended agent processes an earlier run left: {Terminated} terminated, {Killed} killed"};
    static constexpr Platform::Log::LogDefinition<std::size_t> LogLeftoverProcessesSurvived{
        "LogLeftoverProcessesSurvived", Platform::Log::LogLevel::Warning,
        "{Count} agent processes an earlier run left outlived SIGKILL"};
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view, std::string_view>
        LogWorktreeNotRecorded{"LogWorktreeNotRecorded", Platform::Log::LogLevel::Warning,
                               "Cannot record worktree {Path} in {Journal}: {Error} (continuing)"};
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogJournalNotUpdated{
        "LogJournalNotUpdated", Platform::Log::LogLevel::Warning,
        "Cannot update the worktree journal {Journal}: {Error}"};

    // The configuration and the clock (of git's time limits) must outlive the manager.
    WorktreeManager(const DaemonConfig& config, Platform::Log::Logger logger, Platform::Async::IClock& clock,
                    WorktreeManagerOptions options = {});

    // A new working copy of sourceRepo under "<sourceRepo>/.tessarine/worktrees/<name>". A given
    // ref is fetched from origin first (ignored for a snapshot). An absolute sourceRepo, a ref that
    // git reads as a ref name and a given name of the generated shape are required
    // (std::invalid_argument before any git call). On a failure whatever this call made is undone
    // as far as it can be (and nothing it did not make), and the first failure raised.
    boost::asio::awaitable<WorktreeInfo> CreateAsync(std::string sourceRepo, std::optional<std::string> name,
                                                     std::optional<std::string> refToFetch,
                                                     Platform::Async::CancelToken token);

    // Removes the worktree; its branch (when asked) and its fetched ref at best effort. Raises when
    // "git worktree remove" fails: the worktree then stays recorded for the next start-up. Only a
    // worktree this manager made is removed (a link in it as a link); for anything else it raises
    // std::invalid_argument, unless nothing is there.
    boost::asio::awaitable<void> RemoveAsync(WorktreeInfo worktree, bool deleteBranch,
                                             Platform::Async::CancelToken token);

    // Records beside the worktree the process group its agent leads, for the next start-up to end
    // what a killed run left. Best effort: a failure is logged, never raised.
    boost::asio::awaitable<void> RecordProcessAsync(std::string worktreePath, pid_t leader);

    // Once at start-up, with this daemon's name lock held: ends the agents an earlier run of the same
    // name recorded and left running, removes the worktrees it recorded, then every subfolder of the
    // worktree root and each generated worktree folder of the allowed repositories, except those
    // kept. A root that cannot be listed raises.
    boost::asio::awaitable<void> CleanupOrphanedAsync(std::optional<std::vector<std::string>> keep = std::nullopt,
                                                      Platform::Async::CancelToken token = {});

    // True when "git rev-parse HEAD" succeeds in the folder within the time limit; any failure is
    // false (only the token's cancellation raises).
    boost::asio::awaitable<bool> IsGitRepoWithCommitsAsync(std::string folder, Platform::Async::CancelToken token);

    // Deletes every direct subfolder of root not in keep (letter case ignored), or only those of a
    // generated name, logging each; a link is removed as a link. A failed deletion is logged and
    // passed over. A missing root is skipped. Blocks.
    void CleanupDirectory(const std::filesystem::path& root, const std::vector<std::string>& keep,
                          bool generatedNamesOnly = false);

    // Copies source into destination: regular files, links as links (never followed) and folders,
    // never ".git", never the source's own ".tessarine" nor a folder already copied; FIFOs, sockets
    // and devices are passed over unopened. An existing file fails the copy. More bytes than the
    // limits allow raise std::length_error, a copy past their time Platform::Async::TimeoutException.
    // Blocks; the token is checked between entries.
    static void CopyDirectory(const std::filesystem::path& source, const std::filesystem::path& destination,
                              SnapshotLimits limits = {}, Platform::Async::CancelToken token = {});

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
    // Path is exactly where this manager puts a worktree of SourceRepo: a generated name in the
    // worktrees folder of an absolute, lexically normal source folder, no NUL anywhere.
    static bool HasWorktreeShape(const WorktreeInfo& worktree);
    static bool IsOwnLeftover(const WorktreeInfo& worktree);

    // ownRefs: the name was generated at this call, so its branch and fetched ref are new too.
    boost::asio::awaitable<WorktreeInfo> CreateGitWorktreeAsync(const std::string& sourceRepo, const Layout& layout,
                                                                const std::optional<std::string>& refToFetch,
                                                                bool ownRefs, Platform::Async::CancelToken token);
    boost::asio::awaitable<WorktreeInfo> CreateSnapshotAsync(const std::string& sourceRepo, const Layout& layout,
                                                             Platform::Async::CancelToken token);
    // Takes back what a failed creation made (the folder only when madeFolder, the branch and
    // fetched ref only when ownRefs), and only for a worktree of the right shape; true when nothing
    // of what it made is left on disk.
    boost::asio::awaitable<bool> UndoAsync(const WorktreeInfo& worktree, bool madeFolder, bool ownRefs);
    boost::asio::awaitable<void> RemoveLeftoversAsync(Platform::Async::CancelToken token);
    void EndLeftoverProcesses(const std::vector<WorktreeJournal::Entry>& entries);
    boost::asio::awaitable<void> Record(const WorktreeInfo& worktree);
    boost::asio::awaitable<void> Forget(const std::string& path);
    void Remember(const std::string& path);
    void Unremember(const std::string& path);
    bool WasMade(const std::string& path) const;
    // git reads every worktree of a repository while it adds or removes one, and fails when
    // another git takes one of them away meanwhile ("Invalid path '.git/worktrees/...'"). One gate
    // per repository, held across each git step that adds or removes a worktree or its branch.
    struct Gate {
        Platform::Async::AsyncSemaphore Semaphore{1};
    };
    using Gates = Platform::Async::KeyedLocks<Gate>;
    Gates::Handle GateOf(const std::string& sourceRepo);

    // The folders of the worktrees this manager made and has not removed yet.
    struct Made {
        std::mutex Mutex;
        std::set<std::string> Paths;
    };

    const DaemonConfig& config_;
    Platform::Log::Logger logger_;
    WorktreeManagerOptions options_;
    GitRunner git_;
    std::optional<WorktreeJournal> journal_;
    std::unique_ptr<Gates> gates_ = std::make_unique<Gates>();
    std::unique_ptr<Made> made_ = std::make_unique<Made>();
};

}  // namespace Velmorant::Cli::Daemon::Services
