// Creation, removal and start-up clean-up of the agents' working copies; see WorktreeManager.hpp.
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/process/ProcessTable.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Async::CancelToken;
using Platform::Async::RunBlockingAsync;

namespace {

constexpr std::string_view BranchPrefix = "tessarine/";
constexpr std::string_view FetchedRefPrefix = "refs/velmorant/review/";
constexpr std::string_view NamePrefix = "agent-";
constexpr std::size_t NameDigits = 14;
constexpr std::string_view SnapshotMessage = "Initial snapshot";

fs::path WorktreesFolderOf(const fs::path& root) { return root / ".tessarine" / "worktrees"; }

// Control characters stay out of messages that reach the server's screens and the log.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool IsGeneratedName(std::string_view name) {
    if (name.size() != NamePrefix.size() + NameDigits || !name.starts_with(NamePrefix)) return false;
    return std::all_of(name.begin() + NamePrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// remove_all looks at each entry without following it: a link, at the top or inside, goes as a
// link and what it points to stays.
void RemoveTree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw fs::filesystem_error("cannot delete", path, error);
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

WorktreeManager::WorktreeManager(const DaemonConfig& config, Platform::Log::Logger logger,
                                 Platform::Async::IClock& clock, WorktreeManagerOptions options)
    : config_(config), logger_(std::move(logger)), options_(std::move(options)), git_(clock) {
    if (options_.JournalPath) journal_.emplace(*options_.JournalPath);
}

std::string WorktreeManager::NewWorktreeName() {
    return std::string(NamePrefix) + Platform::Fs::NewRandomId().substr(0, NameDigits);
}

WorktreeManager::Layout WorktreeManager::LayoutFor(const std::string& sourceRepo, const std::string& name) {
    Layout layout;
    layout.Name = name;
    layout.Folder = WorktreesFolderOf(sourceRepo);
    layout.Path = (layout.Folder / name).string();
    layout.Branch = std::string(BranchPrefix) + name;
    layout.FetchedRef = std::string(FetchedRefPrefix) + name;
    return layout;
}

std::optional<std::string> WorktreeManager::DescribeInvalidRef(std::string_view ref) {
    if (Platform::Text::IsBlank(ref)) return "it is blank";
    if (ref.front() == '-') return "it starts with \"-\"";
    for (const char c : ref) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it contains a control character";
        if (c == ' ') return "it contains a blank";
        if (std::string_view(":~^?*[\\").find(c) != std::string_view::npos)
            return std::string("it contains \"") + c + "\"";
    }
    if (ref.find("..") != std::string_view::npos) return "it contains \"..\"";
    if (ref.find("@{") != std::string_view::npos) return "it contains \"@{\"";
    if (ref == "@") return "it is \"@\"";
    if (ref.back() == '.') return "it ends with \".\"";
    std::size_t start = 0;
    for (;;) {
        const auto slash = ref.find('/', start);
        const auto component =
            ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty()) return "it has an empty path component";
        if (component.front() == '.') return "a path component starts with \".\"";
        if (component.ends_with(".lock")) return "a path component ends with \".lock\"";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateAsync(std::string sourceRepo, std::optional<std::string> name,
                                                           std::optional<std::string> refToFetch, CancelToken token) {
    // A relative folder or a ref beginning with "-" would reach git as an option: refuse both
    // before git runs at all.
    if (!fs::path(sourceRepo).is_absolute())
        throw std::invalid_argument("Repository path must be absolute: " + Printable(sourceRepo));
    if (refToFetch && refToFetch->empty()) refToFetch.reset();
    if (refToFetch) {
        if (auto problem = DescribeInvalidRef(*refToFetch))
            throw std::invalid_argument("Invalid base ref '" + Printable(*refToFetch) + "': " + *problem);
    }
    // Only a folder of the generated shape is ever removed again, so only such a name is made.
    if (name && !IsGeneratedName(*name))
        throw std::invalid_argument("Invalid worktree name '" + Printable(*name) + "'");
    const Layout layout = LayoutFor(sourceRepo, name ? *name : NewWorktreeName());

    co_await RunBlockingAsync([&layout] { fs::create_directories(layout.Folder); });
    if (co_await IsGitRepoWithCommitsAsync(sourceRepo, token))
        co_return co_await CreateGitWorktreeAsync(sourceRepo, layout, refToFetch, !name, token);
    co_return co_await CreateSnapshotAsync(sourceRepo, layout, token);
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateGitWorktreeAsync(const std::string& sourceRepo,
                                                                      const Layout& layout,
                                                                      const std::optional<std::string>& refToFetch,
                                                                      bool ownRefs, CancelToken token) {
    WorktreeInfo worktree{layout.Path, layout.Branch, sourceRepo, false, std::nullopt};
    if (refToFetch) worktree.FetchedRef = layout.FetchedRef;
    bool madeFolder = false;
    std::exception_ptr failure;
    try {
        // git would fill an empty folder that is there already; what was there is not ours to
        // fill, nor to remove when the creation fails.
        if (co_await RunBlockingAsync([&layout] { return Exists(layout.Path); }))
            throw std::runtime_error("Worktree folder already exists: " + Printable(layout.Path));
        // Recorded before git makes anything, so a daemon killed half-way still finds it next time.
        co_await Record(worktree);
        madeFolder = true;
        if (refToFetch) {
            // The refspec is one argument: the ref, ":" and the ref that receives it.
            std::vector<std::string> fetch{"fetch", "origin", "--", *refToFetch + ":" + layout.FetchedRef};
            co_await git_.RunCheckedAsync(sourceRepo, std::move(fetch), options_.FetchTimeLimit, token);
            std::vector<std::string> add{"worktree", "add", "-B", layout.Branch, "--", layout.Path, layout.FetchedRef};
            const auto gate = GateOf(sourceRepo);
            const auto lease = co_await gate->Semaphore.AcquireAsync(token);
            co_await git_.RunCheckedAsync(sourceRepo, std::move(add), options_.GitTimeLimit, token);
        } else {
            // The new branch starts at the source repository's current commit.
            std::vector<std::string> arguments{"worktree", "add", "-b", layout.Branch, "--", layout.Path};
            const auto gate = GateOf(sourceRepo);
            const auto lease = co_await gate->Semaphore.AcquireAsync(token);
            co_await git_.RunCheckedAsync(sourceRepo, std::move(arguments), options_.GitTimeLimit, token);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        Remember(worktree.Path);
        co_return worktree;
    }
    // A branch of a name generated at this call cannot have existed before; one of a given name might have.
    if (co_await UndoAsync(worktree, madeFolder, ownRefs)) co_await Forget(worktree.Path);
    std::rethrow_exception(failure);
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateSnapshotAsync(const std::string& sourceRepo, const Layout& layout,
                                                                   CancelToken token) {
    WorktreeInfo worktree{layout.Path, "", sourceRepo, true, std::nullopt};
    bool madeFolder = false;
    std::exception_ptr failure;
    try {
        madeFolder = co_await RunBlockingAsync([&layout] { return fs::create_directory(layout.Path); });
        if (!madeFolder) throw std::runtime_error("Worktree folder already exists: " + Printable(layout.Path));
        co_await Record(worktree);
        co_await RunBlockingAsync([&] { CopyDirectory(sourceRepo, layout.Path, options_.Snapshot, token); });
        const std::vector<std::vector<std::string>> steps = {
            {"init"}, {"add", "-A"}, {"commit", "-m", std::string(SnapshotMessage)}};
        for (const auto& arguments : steps)
            co_await git_.RunCheckedAsync(layout.Path, arguments, options_.GitTimeLimit, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        Remember(worktree.Path);
        co_return worktree;
    }
    if (co_await UndoAsync(worktree, madeFolder, false)) co_await Forget(worktree.Path);
    std::rethrow_exception(failure);
}

asio::awaitable<bool> WorktreeManager::UndoAsync(const WorktreeInfo& worktree, bool madeFolder, bool ownRefs) {
    // A path of another shape (a source folder cut short at a NUL byte reads as the user's own
    // folder) made nothing this call may take back.
    if (!HasWorktreeShape(worktree)) co_return true;
    // Never cancelled: the caller's cancellation is what may have brought us here.
    const CancelToken none;
    if (!worktree.IsStandalone) {
        const auto gate = GateOf(worktree.SourceRepo);
        const auto lease = co_await gate->Semaphore.AcquireAsync(none);
        if (madeFolder && co_await RunBlockingAsync([&] { return Exists(worktree.Path); })) {
            std::vector<std::string> arguments{"worktree", "remove", "--force", "--", worktree.Path};
            co_await git_.RunBestEffortAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, none);
        }
        if (ownRefs) {
            std::vector<std::string> arguments{"branch", "-D", "--", worktree.Branch};
            co_await git_.RunBestEffortAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, none);
        }
        if (ownRefs && worktree.FetchedRef) {
            std::vector<std::string> arguments{"update-ref", "-d", "--", *worktree.FetchedRef};
            co_await git_.RunBestEffortAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, none);
        }
    }
    if (!madeFolder) co_return true;
    co_return co_await RunBlockingAsync([&] {
        std::error_code error;
        fs::remove_all(worktree.Path, error);
        return !Exists(worktree.Path);
    });
}

asio::awaitable<void> WorktreeManager::RemoveAsync(WorktreeInfo worktree, bool deleteBranch, CancelToken token) {
    // Whatever the caller passed, only a folder this manager made goes.
    if (!HasWorktreeShape(worktree) || !WasMade(worktree.Path)) {
        if (!HasWorktreeShape(worktree) || co_await RunBlockingAsync([&] { return Exists(worktree.Path); }))
            throw std::invalid_argument("Not a worktree this daemon made: " + Printable(worktree.Path));
        co_return;  // removed already
    }
    const Layout layout = LayoutFor(worktree.SourceRepo, fs::path(worktree.Path).filename().string());
    if (worktree.IsStandalone) {
        co_await RunBlockingAsync([&] {
            if (Exists(worktree.Path)) RemoveTree(worktree.Path);
        });
        Unremember(worktree.Path);
        co_await Forget(worktree.Path);
        co_return;
    }
    {
        const auto gate = GateOf(worktree.SourceRepo);
        const auto lease = co_await gate->Semaphore.AcquireAsync(token);
        std::vector<std::string> arguments{"worktree", "remove", "--force", "--", worktree.Path};
        co_await git_.RunCheckedAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, token);
        Unremember(worktree.Path);
        // Only the branch and ref that go with the worktree's own name.
        if (deleteBranch && worktree.Branch == layout.Branch) {
            std::vector<std::string> arguments{"branch", "-D", "--", worktree.Branch};
            co_await git_.RunBestEffortAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, token);
        }
        if (worktree.FetchedRef == layout.FetchedRef) {
            std::vector<std::string> arguments{"update-ref", "-d", "--", *worktree.FetchedRef};
            co_await git_.RunBestEffortAsync(worktree.SourceRepo, std::move(arguments), options_.GitTimeLimit, token);
        }
    }
    co_await Forget(worktree.Path);
}

asio::awaitable<void> WorktreeManager::RecordProcessAsync(std::string worktreePath, pid_t leader) {
    if (!journal_) co_return;
    try {
        co_await RunBlockingAsync([&] {
            // The leader was just forked and cannot have been reaped yet, so this is its line; it
            // becomes its own group leader at once, before the exec.
            const auto stat = Platform::Process::TryReadProcessStat(leader);
            const auto boot = Platform::Process::TryReadBootId();
            if (!stat || !boot) throw std::runtime_error("cannot read the start of process " + std::to_string(leader));
            journal_->SetProcess(worktreePath, RecordedProcess{leader, stat->StartTicks, *boot});
        });
    } catch (const std::exception& e) {
        LogProcessNotRecorded(logger_, leader, worktreePath, journal_->FilePath().native(), e.what());
    }
}

asio::awaitable<bool> WorktreeManager::IsGitRepoWithCommitsAsync(std::string folder, CancelToken token) {
    try {
        std::vector<std::string> arguments{"rev-parse", "HEAD"};
        const auto result = co_await git_.RunAsync(folder, std::move(arguments), options_.GitTimeLimit, token);
        co_return result.ExitCode == 0;
    } catch (const Platform::Async::OperationCancelledException&) {
        throw;
    } catch (...) {
        co_return false;
    }
}

// ---- Start-up clean-up ------------------------------------------------------------------------

asio::awaitable<void> WorktreeManager::CleanupOrphanedAsync(std::optional<std::vector<std::string>> keep,
                                                            CancelToken token) {
    const std::vector<std::string> kept = keep.value_or(std::vector<std::string>{});
    co_await RemoveLeftoversAsync(token);
    co_await RunBlockingAsync([&] {
        CleanupDirectory(config_.WorktreeRoot, kept);
        // A repository's worktrees folder may hold other folders of the user's or of another
        // daemon's: only the generated names are this system's.
        for (const auto& pattern : config_.AllowedRepos) {
            const auto end = pattern.find_last_not_of("/*");
            const std::string repo = end == std::string::npos ? std::string() : pattern.substr(0, end + 1);
            CleanupDirectory(WorktreesFolderOf(repo), kept, true);
        }
    });
}

void WorktreeManager::CleanupDirectory(const fs::path& root, const std::vector<std::string>& keep,
                                       bool generatedNamesOnly) {
    std::error_code error;
    if (!fs::exists(root, error)) return;
    std::set<std::string> kept;
    for (const auto& path : keep) kept.insert(Core::UnicodeText::ToLowerInvariant(path));
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root)) {
        std::error_code typeError;
        if (!entry.is_directory(typeError)) continue;
        if (generatedNamesOnly && !IsGeneratedName(entry.path().filename().string())) continue;
        folders.push_back(root / entry.path().filename());
    }
    for (const auto& folder : folders) {
        if (kept.contains(Core::UnicodeText::ToLowerInvariant(folder.string()))) continue;
        LogCleaningUp(logger_, folder.string());
        try {
            RemoveTree(folder);
        } catch (...) {
            LogCleanupFailed(logger_, std::current_exception(), folder.string());
        }
    }
}

bool WorktreeManager::HasWorktreeShape(const WorktreeInfo& worktree) {
    const auto nul = std::string_view("\0", 1);
    if (worktree.Path.find(nul) != std::string::npos || worktree.SourceRepo.find(nul) != std::string::npos)
        return false;
    const fs::path source(worktree.SourceRepo);
    // "." and ".." would let the same text name another folder than the one it seems to.
    if (!source.is_absolute() || source.lexically_normal() != source) return false;
    const std::string name = fs::path(worktree.Path).filename().string();
    return IsGeneratedName(name) && worktree.Path == LayoutFor(worktree.SourceRepo, name).Path;
}

// A journal entry is acted on only when it has the exact shape this manager gives its worktrees:
// a file edited by hand or by mistake cannot make the daemon delete anything else.
bool WorktreeManager::IsOwnLeftover(const WorktreeInfo& worktree) {
    if (!HasWorktreeShape(worktree)) return false;
    const Layout layout = LayoutFor(worktree.SourceRepo, fs::path(worktree.Path).filename().string());
    if (worktree.IsStandalone ? !worktree.Branch.empty() : worktree.Branch != layout.Branch) return false;
    return !worktree.FetchedRef || *worktree.FetchedRef == layout.FetchedRef;
}

asio::awaitable<void> WorktreeManager::RemoveLeftoversAsync(CancelToken token) {
    if (!journal_) co_return;
    std::vector<WorktreeJournal::Entry> leftovers;
    try {
        leftovers = co_await RunBlockingAsync([this] { return journal_->ReadEntries(); });
    } catch (...) {
        LogCleanupFailed(logger_, std::current_exception(), journal_->FilePath().native());
        co_return;
    }
    // An agent that ignored its terminal's hang-up would go on in a folder removed under it.
    co_await RunBlockingAsync([this, &leftovers] { EndLeftoverProcesses(leftovers); });
    std::vector<WorktreeJournal::Entry> remaining;
    for (const auto& entry : leftovers) {
        const auto& worktree = entry.Worktree;
        token.ThrowIfCancellationRequested();
        if (!IsOwnLeftover(worktree)) {
            LogForeignJournalEntry(logger_, worktree.Path);
            continue;
        }
        LogCleaningUp(logger_, worktree.Path);
        // Its name was generated, so its branch and fetched ref were this daemon's too.
        if (!co_await UndoAsync(worktree, true, true)) {
            LogCleanupFailed(logger_, worktree.Path);
            remaining.push_back(entry);
        }
    }
    try {
        co_await RunBlockingAsync([this, &remaining] { journal_->Replace(remaining); });
    } catch (...) {
        LogCleanupFailed(logger_, std::current_exception(), journal_->FilePath().native());
    }
}

void WorktreeManager::EndLeftoverProcesses(const std::vector<WorktreeJournal::Entry>& entries) {
    const auto boot = Platform::Process::TryReadBootId();
    std::vector<Platform::Process::RecordedProcessGroup> groups;
    for (const auto& entry : entries) {
        // Start ticks count from the boot: after a reboot the recorded agents are gone, and any
        // process of that number and a later tick is a stranger.
        if (!entry.Process || !boot || entry.Process->BootId != *boot || !IsOwnLeftover(entry.Worktree)) continue;
        groups.push_back({entry.Process->GroupId, entry.Process->StartTicks});
    }
    if (groups.empty()) return;
    const auto ending = Platform::Process::EndProcessGroupRemains(groups, options_.LeftoverProcessGrace);
    if (ending.Terminated + ending.Killed > 0) LogLeftoverProcessesEnded(logger_, ending.Terminated, ending.Killed);
    if (ending.Left > 0) LogLeftoverProcessesSurvived(logger_, ending.Left);
}

// ---- The journal ------------------------------------------------------------------------------

// A journal that cannot be written costs only the clean-up after a crash; the agent still runs.
asio::awaitable<void> WorktreeManager::Record(const WorktreeInfo& worktree) {
    if (!journal_) co_return;
    try {
        co_await RunBlockingAsync([this, &worktree] { journal_->Add(worktree); });
    } catch (const std::exception& e) {
        LogWorktreeNotRecorded(logger_, worktree.Path, journal_->FilePath().native(), e.what());
    }
}

void WorktreeManager::Remember(const std::string& path) {
    std::lock_guard lock(made_->Mutex);
    made_->Paths.insert(path);
}

void WorktreeManager::Unremember(const std::string& path) {
    std::lock_guard lock(made_->Mutex);
    made_->Paths.erase(path);
}

bool WorktreeManager::WasMade(const std::string& path) const {
    std::lock_guard lock(made_->Mutex);
    return made_->Paths.contains(path);
}

WorktreeManager::Gates::Handle WorktreeManager::GateOf(const std::string& sourceRepo) {
    // Keyed as the known repositories are, so two spellings of one folder share a gate.
    return gates_->For(Core::Config::RepoPathStore::NormalizePath(sourceRepo));
}

asio::awaitable<void> WorktreeManager::Forget(const std::string& path) {
    if (!journal_) co_return;
    try {
        co_await RunBlockingAsync([this, &path] { journal_->Remove(path); });
    } catch (const std::exception& e) {
        LogJournalNotUpdated(logger_, journal_->FilePath().native(), e.what());
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
