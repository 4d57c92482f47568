// WorktreeManager against real git: every worktree mode and its removal, refused refs and paths,
// the snapshot copy's guards and bounds, failures that leave nothing behind and take nothing they
// did not make, removals of nothing but the manager's own, and the start-up clean-up with the
// agents a killed run left.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <map>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "daemon/worktrees/GitTestSupport.hpp"
#include "support/Await.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/process/ProcessTable.hpp"
#include "support/ProcessState.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Tests::Worktrees {
namespace {

using Cli::Daemon::DaemonConfig;
using Cli::Daemon::Services::GitException;
using Cli::Daemon::Services::RecordedProcess;
using Cli::Daemon::Services::SnapshotLimits;
using Cli::Daemon::Services::WorktreeInfo;
using Cli::Daemon::Services::WorktreeJournal;
using Cli::Daemon::Services::WorktreeManager;
using Cli::Daemon::Services::WorktreeManagerOptions;

class WorktreeManagerTest : public GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        config_.WorktreeRoot = Sub("root");
        loggers_.AddProvider(recorder_);
        options_.JournalPath = Sub("daemons/test.worktrees");
        fs::create_directories(Sub("daemons"));
    }

    WorktreeManager Manager() {
        return WorktreeManager(config_, loggers_.CreateLogger(WorktreeManager::LogCategory),
                               Platform::Async::SystemClock::Instance(), options_);
    }

    WorktreeInfo Create(WorktreeManager& manager, const std::string& source,
                        std::optional<std::string> ref = std::nullopt) {
        return Await(manager.CreateAsync(source, std::nullopt, std::move(ref), {}));
    }

    std::vector<WorktreeInfo> Journal() const { return WorktreeJournal(*options_.JournalPath).Read(); }

    std::vector<std::string> LoggedPaths(std::string_view eventName) const {
        std::vector<std::string> paths;
        for (const auto& entry : recorder_->Entries())
            if (entry.EventName == eventName) paths.push_back(entry.Message);
        return paths;
    }

    DaemonConfig config_;
    Platform::Log::LoggerFactory loggers_;
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    WorktreeManagerOptions options_;
};

const std::regex WorktreeName("agent-[0-9a-f]{14}");

// Everything under root but a repository's own ".git", each entry by its path below root: a file by
// its bytes, a link by its target, a folder by "/"; links are never followed.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        const auto name = fs::relative(entry->path(), root).string();
        if (name == ".git") {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_symlink())
            tree[name] = "-> " + fs::read_symlink(entry->path()).string();
        else if (entry->is_directory())
            tree[name] = "/";
        else
            tree[name] = ReadText(entry->path());
    }
    return tree;
}

TEST(WorktreeName, IsAgentAndFourteenLowerCaseHexadecimalDigits) {
    for (int i = 0; i < 20; ++i) {
        const auto name = WorktreeManager::NewWorktreeName();
        EXPECT_EQ(name.size(), 20u);
        EXPECT_TRUE(std::regex_match(name, WorktreeName)) << name;
    }
}

TEST_F(WorktreeManagerTest, RepositoryWithCommitsGetsAWorktreeOnANewBranchFromItsCurrentCommit) {
    auto manager = Manager();
    const auto worktree = Create(manager, repo_);

    const fs::path path(worktree.Path);
    EXPECT_EQ(path.parent_path(), fs::path(repo_) / ".tessarine" / "worktrees");
    const auto name = path.filename().string();
    EXPECT_TRUE(std::regex_match(name, WorktreeName)) << name;
    EXPECT_EQ(worktree, (WorktreeInfo{worktree.Path, "tessarine/" + name, repo_, false, std::nullopt}));
    EXPECT_EQ(Git(worktree.Path, {"rev-parse", "HEAD"}), mainCommit_);
    EXPECT_EQ(Git(worktree.Path, {"branch", "--show-current"}), worktree.Branch);
    EXPECT_EQ(Journal(), std::vector<WorktreeInfo>{worktree});

    Await(manager.RemoveAsync(worktree, true, {}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(worktree.Path), std::string::npos);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(WorktreeManagerTest, PullRequestRefIsFetchedFromOriginAndItsRefGoesWithTheWorktreeWhateverTheBranchFlag) {
    for (const bool deleteBranch : {true, false}) {
        SCOPED_TRACE(deleteBranch);
        auto manager = Manager();
        const auto worktree = Create(manager, repo_, "refs/pull/42/head");
        const auto name = fs::path(worktree.Path).filename().string();
        EXPECT_EQ(worktree.FetchedRef, "refs/velmorant/review/" + name);
        EXPECT_EQ(worktree.Branch, "tessarine/" + name);
        EXPECT_FALSE(worktree.IsStandalone);
        EXPECT_EQ(Git(worktree.Path, {"rev-parse", "HEAD"}), pullRequestCommit_);
        EXPECT_EQ(Git(repo_, {"rev-parse", *worktree.FetchedRef}), pullRequestCommit_);

        Await(manager.RemoveAsync(worktree, deleteBranch, {}));
        EXPECT_FALSE(fs::exists(worktree.Path));
        EXPECT_EQ(OwnRefs(), deleteBranch ? "" : "refs/heads/" + worktree.Branch);
        if (!deleteBranch) Git(repo_, {"branch", "-D", worktree.Branch});
    }
}

TEST_F(WorktreeManagerTest, FolderWithoutCommitsGetsAStandaloneSnapshotWithoutItsGitFolder) {
    struct Case {
        const char* Name;
        bool EmptyRepository;
    };
    for (const auto& c : {Case{"plain folder", false}, Case{"repository without commits", true}}) {
        SCOPED_TRACE(c.Name);
        const auto source = Sub(std::string("source-") + (c.EmptyRepository ? "empty" : "plain"));
        WriteText(fs::path(source) / "notes.txt", "mine\n");
        WriteText(fs::path(source) / ".hidden", "dot file\n");
        WriteText(fs::path(source) / "src" / "main.c", "int main;\n");
        if (c.EmptyRepository) Git(source, {"init", "-q"});

        auto manager = Manager();
        // A ref to fetch means nothing to a snapshot.
        const auto worktree = Create(manager, source, "refs/pull/42/head");
        EXPECT_TRUE(worktree.IsStandalone);
        EXPECT_EQ(worktree.Branch, "");
        EXPECT_EQ(worktree.FetchedRef, std::nullopt);
        EXPECT_EQ(fs::path(worktree.Path).parent_path(), fs::path(source) / ".tessarine" / "worktrees");
        EXPECT_EQ(ReadText(fs::path(worktree.Path) / "src" / "main.c"), "int main;\n");
        EXPECT_EQ(ReadText(fs::path(worktree.Path) / ".hidden"), "dot file\n");
        EXPECT_EQ(Git(worktree.Path, {"log", "--format=%s"}), "Initial snapshot");
        EXPECT_EQ(Git(worktree.Path, {"status", "--porcelain"}), "");
        EXPECT_EQ(Git(worktree.Path, {"rev-parse", "--show-toplevel"}), worktree.Path);
        EXPECT_EQ(GitSucceeds(source, {"rev-parse", "HEAD"}), false);

        Await(manager.RemoveAsync(worktree, true, {}));
        EXPECT_FALSE(fs::exists(worktree.Path));
        // Removing a snapshot that is already gone is no error.
        Await(manager.RemoveAsync(worktree, true, {}));
        EXPECT_TRUE(Journal().empty());
    }
}

TEST_F(WorktreeManagerTest, SnapshotCopyKeepsLinksAsLinksAndPassesOverItsOwnFolderAndSpecialFiles) {
    const fs::path source = Sub("tree");
    WriteText(source / "a" / "file.txt", "a\n");
    WriteText(source / "tool.sh", "#!/bin/sh\n");
    fs::permissions(source / "tool.sh", fs::perms(0755));
    WriteText(source / "nested" / ".git" / "HEAD", "not copied\n");
    WriteText(source / "nested" / "kept.txt", "kept\n");
    WriteText(source / ".tessarine" / "worktrees" / "agent-00000000000000" / "old.txt", "another agent's\n");
    // A large tree elsewhere, reached through a link: none of it is the snapshot's to copy.
    const fs::path elsewhere = Sub("elsewhere");
    WriteText(elsewhere / "deep" / "big.txt", std::string(64 * 1024, 'x'));
    fs::create_directory_symlink(elsewhere, source / "outside");
    fs::create_directory_symlink("..", source / "a" / "up");        // a loop back to the top
    fs::create_directory_symlink(".tessarine", source / "hidden");  // into the worktrees by a side door
    fs::create_symlink("a/file.txt", source / "file-link");
    fs::create_symlink("missing", source / "dangling");
    // Followed, a ".git" link would make the snapshot's own commit land in that repository.
    fs::create_directories(source / "linked");
    fs::create_directory_symlink(fs::path(repo_) / ".git", source / "linked" / ".git");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socketPath = (source / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const auto repositoryBefore = Git(repo_, {"log", "--all", "--format=%H"});

    auto manager = Manager();
    // A FIFO opened for reading would block the copy for ever; the test would hang here.
    const auto worktree = Create(manager, source.string());
    ::close(listener);
    const fs::path copy(worktree.Path);

    EXPECT_EQ(ReadText(copy / "a" / "file.txt"), "a\n");
    EXPECT_EQ(fs::status(copy / "tool.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(ReadText(copy / "nested" / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(copy / "nested" / ".git"));
    EXPECT_FALSE(fs::exists(copy / ".tessarine"));
    const std::map<std::string, fs::path> links = {{"outside", elsewhere},
                                                   {"a/up", ".."},
                                                   {"hidden", ".tessarine"},
                                                   {"file-link", "a/file.txt"},
                                                   {"dangling", "missing"}};
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::is_symlink(copy / name));
        EXPECT_EQ(fs::read_symlink(copy / name), target);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "linked" / ".git")));
    for (const char* skipped : {"pipe", "sock"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy / skipped))) << skipped;
    // The snapshot's repository holds the links as links.
    EXPECT_EQ(Git(worktree.Path, {"ls-files", "-s", "outside"}).substr(0, 6), "120000");
    EXPECT_EQ(Git(repo_, {"log", "--all", "--format=%H"}), repositoryBefore);
    Await(manager.RemoveAsync(worktree, true, {}));
    EXPECT_EQ(ReadText(elsewhere / "deep" / "big.txt").size(), 64u * 1024);
}

TEST_F(WorktreeManagerTest, SnapshotCopyPastItsSizeOrTimeLimitFailsClearlyAndLeavesNothing) {
    const fs::path source = Sub("big");
    WriteText(source / "small.txt", "small\n");
    WriteText(source / "sub" / "large.bin", std::string(100 * 1024, 'y'));
    struct Case {
        const char* Name;
        SnapshotLimits Limits;
        std::string Message;
    };
    const Case cases[] = {
        {"size", {.MaxBytes = 64 * 1024}, "Snapshot of " + source.string() + " is larger than 64 KiB"},
        {"time", {.TimeLimit = std::chrono::seconds(0)}, "Snapshot of " + source.string() + " took longer than 0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        options_.Snapshot = c.Limits;
        auto manager = Manager();
        try {
            Create(manager, source.string());
            ADD_FAILURE() << "copied";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_TRUE(fs::is_empty(source / ".tessarine" / "worktrees"));
        EXPECT_TRUE(Journal().empty());
    }
    // Callers can tell a time-out from the rest.
    fs::create_directories(Sub("to"));
    EXPECT_THROW(WorktreeManager::CopyDirectory(source, Sub("to"), {.TimeLimit = std::chrono::seconds(0)}),
                 Platform::Async::TimeoutException);
}

TEST(WorktreeManagerCopy, AnExistingFileFailsTheCopy) {
    TempFolder folder;
    WriteText(fs::path(folder.Sub("from")) / "same.txt", "new\n");
    WriteText(fs::path(folder.Sub("to")) / "same.txt", "old\n");
    EXPECT_THROW(WorktreeManager::CopyDirectory(folder.Sub("from"), folder.Sub("to")), fs::filesystem_error);
    EXPECT_EQ(ReadText(fs::path(folder.Sub("to")) / "same.txt"), "old\n");
}

TEST_F(WorktreeManagerTest, RefsAndPathsThatGitWouldReadAsOptionsAreRefusedBeforeGitRuns) {
    // With no git on PATH any git call fails to start, with another error than the refusal.
    fs::create_directories(Sub("empty-bin"));
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", Sub("empty-bin").c_str(), 1);
    const auto marker = Sub("pwned");
    struct Case {
        std::string Repo;
        std::string Ref;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {repo_, "--upload-pack=touch " + marker, "it starts with \"-\""},
        {repo_, "-x", "it starts with \"-\""},
        {repo_, "a b", "it contains a blank"},
        {repo_, "a:b", "it contains \":\""},
        {repo_, " ", "it is blank"},
        {repo_, "main\x01", "it contains a control character"},
        {repo_, "a..b", "it contains \"..\""},
        {repo_, "refs/heads/x.lock", "a path component ends with \".lock\""},
        {repo_, "refs//x", "it has an empty path component"},
        {repo_, "HEAD@{1}", "it contains \"@{\""},
        {"-rf", "", "Repository path must be absolute: -rf"},
        {"relative/repo", "main", "Repository path must be absolute: relative/repo"},
    };
    auto manager = Manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ref);
        try {
            Await(manager.CreateAsync(c.Repo, std::nullopt, c.Ref, {}));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
    }
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(fs::path(repo_) / ".tessarine"));
    EXPECT_TRUE(Journal().empty());
}

TEST(WorktreeRefCheck, AcceptsWhatGitTakesAsARefName) {
    for (const char* ref : {"main", "refs/pull/42/head", "feature/x-1", "v1.2", "0123abcd", "release+hotfix"})
        EXPECT_EQ(WorktreeManager::DescribeInvalidRef(ref), std::nullopt) << ref;
}

TEST_F(WorktreeManagerTest, ABaseRefOriginLacksFailsAtTheFetchWithGitsOwnWordsAndLeavesNothing) {
    auto manager = Manager();
    try {
        Await(manager.CreateAsync(repo_, std::nullopt, "refs/heads/nope", {}));
        FAIL() << "created";
    } catch (const GitException& e) {
        const std::string message = e.what();
        const std::regex expected(
            "git fetch origin -- refs/heads/nope:refs/velmorant/review/agent-[0-9a-f]{14} failed: "
            "fatal: couldn't find remote ref refs/heads/nope\n");
        EXPECT_TRUE(std::regex_match(message, expected)) << message;
    }
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_TRUE(fs::is_empty(fs::path(repo_) / ".tessarine" / "worktrees"));
    EXPECT_TRUE(Journal().empty());
}

TEST_F(WorktreeManagerTest, AFailingBranchDeletionDoesNotFailTheRemoval) {
    auto manager = Manager();
    const auto worktree = Create(manager, repo_);
    // A ref's lock file, as another git in the middle of an update holds it, fails "branch -D".
    const auto lock = fs::path(repo_) / ".git" / "refs" / "heads" / (worktree.Branch + ".lock");
    WriteText(lock, "");
    Await(manager.RemoveAsync(worktree, true, {}));
    EXPECT_FALSE(fs::exists(worktree.Path));
    fs::remove(lock);
    Git(repo_, {"branch", "-D", worktree.Branch});
}

TEST_F(WorktreeManagerTest, AFailedCreationTakesBackNothingItDidNotMake) {
    // The user's folders, each with something of theirs inside.
    const fs::path plain = Sub("plain");
    WriteText(plain / "notes.txt", "the user's notes\n");
    WriteText(fs::path(repo_) / "notes.txt", "the user's notes\n");
    const std::string nul(1, '\0');
    // A folder of the worktree shape that was there before.
    const auto name = std::string("agent-0123456789abcd");
    for (const fs::path& folder : {plain, fs::path(repo_)})
        WriteText(folder / ".tessarine" / "worktrees" / name / "notes.txt", "not a worktree\n");
    struct Case {
        const char* Name;
        std::string Source;
        std::optional<std::string> GivenName;
    };
    const Case cases[] = {
        // Cut short at the NUL, every file-system call sees the folder itself.
        {"a folder with a NUL after it", plain.string() + nul, std::nullopt},
        {"a repository with a NUL after it", repo_ + nul, std::nullopt},
        {"a snapshot whose folder was there", plain.string(), name},
        {"a git worktree whose folder was there", repo_, name},
    };
    const auto before =
        std::map<std::string, std::map<std::string, std::string>>{{"plain", TreeOf(plain)}, {"repo", TreeOf(repo_)}};
    auto manager = Manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANY_THROW(Await(manager.CreateAsync(c.Source, c.GivenName, std::nullopt, {})));
        ASSERT_TRUE(fs::exists(plain / "notes.txt"));
        EXPECT_EQ(TreeOf(plain), before.at("plain"));
        EXPECT_EQ(TreeOf(repo_), before.at("repo"));
        EXPECT_EQ(OwnRefs(), "");
        EXPECT_TRUE(Journal().empty());
    }
}

TEST_F(WorktreeManagerTest, RemovalTakesOnlyAWorktreeThisManagerMadeAndNeverFollowsALinkOut) {
    const fs::path precious = Sub("precious");
    WriteText(precious / "keep.txt", "mine\n");
    WriteText(Sub("plain/x.txt"), "x\n");
    auto another = Manager();
    const auto othersSnapshot = Create(another, Sub("plain"));
    const auto othersWorktree = Create(another, repo_);
    const std::string nul(1, '\0');
    const std::vector<std::pair<const char*, WorktreeInfo>> foreign = {
        {"another manager's snapshot", othersSnapshot},
        {"another manager's worktree", othersWorktree},
        {"a folder of another shape", WorktreeInfo{precious.string(), "", precious.string(), true, std::nullopt}},
        {"a path cut short at a NUL",
         WorktreeInfo{precious.string() + nul + "/.tessarine/worktrees/agent-0123456789abcd", "",
                      precious.string() + nul, true, std::nullopt}},
        {"the repository's main working tree", WorktreeInfo{repo_, "main", repo_, false, std::nullopt}},
    };
    const auto before = std::make_pair(TreeOf(precious), TreeOf(repo_));
    auto manager = Manager();
    for (const auto& [name, worktree] : foreign) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Await(manager.RemoveAsync(worktree, true, {})), std::invalid_argument);
        EXPECT_EQ(TreeOf(precious), before.first);
        EXPECT_EQ(TreeOf(repo_), before.second);
        EXPECT_EQ(Git(repo_, {"branch", "--list", "main"}), "* main");
    }
    Await(another.RemoveAsync(othersSnapshot, true, {}));
    Await(another.RemoveAsync(othersWorktree, true, {}));

    // Its own snapshot goes, a link in it and a link put in its place as links.
    const auto holding = Create(manager, Sub("plain"));
    fs::create_directory_symlink(precious, fs::path(holding.Path) / "out");
    const auto replaced = Create(manager, Sub("plain"));
    fs::remove_all(replaced.Path);
    fs::create_directory_symlink(precious, replaced.Path);
    for (const auto& worktree : {holding, replaced}) {
        Await(manager.RemoveAsync(worktree, true, {}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(worktree.Path)));
    }
    EXPECT_EQ(TreeOf(precious), before.first);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(WorktreeManagerTest, AFailedWorktreeRemovalRaisesAndKeepsBranchAndRecord) {
    auto manager = Manager();
    const auto worktree = Create(manager, repo_);
    // A locked worktree refuses a single --force.
    Git(repo_, {"worktree", "lock", worktree.Path});
    try {
        Await(manager.RemoveAsync(worktree, true, {}));
        FAIL() << "removed";
    } catch (const GitException& e) {
        EXPECT_EQ(std::string(e.what()), "git worktree remove --force -- " + worktree.Path +
                                             " failed: fatal: cannot remove a locked working tree;\n"
                                             "use 'remove -f -f' to override or unlock first\n");
    }
    EXPECT_TRUE(fs::exists(worktree.Path));
    EXPECT_EQ(OwnRefs(), "refs/heads/" + worktree.Branch);
    EXPECT_EQ(Journal(), std::vector<WorktreeInfo>{worktree});
    Git(repo_, {"worktree", "unlock", worktree.Path});
    Await(manager.RemoveAsync(worktree, true, {}));
}

// Side by side, as a launch beside many stops (or a shutdown) makes them: git reads every worktree
// of the repository while it adds or removes one, and fails when another git takes one away
// under it ("Invalid path '.git/worktrees/...'"), leaving a worktree or a branch behind.
TEST_F(WorktreeManagerTest, ManyCreationsAndRemovalsAtOnceInOneRepositoryAllSucceedAndLeaveNothing) {
    auto manager = Manager();
    constexpr int Worktrees = 96;
    const auto folder = fs::path(repo_) / ".tessarine" / "worktrees";
    boost::asio::thread_pool pool(8);
    // Each round meets the race more often than not; two make missing it rare.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<WorktreeInfo>> creations;
        for (int i = 0; i < Worktrees; ++i)
            creations.push_back(
                Velmorant::Tests::Support::Start(manager.CreateAsync(repo_, std::nullopt, std::nullopt, {}), pool));
        std::vector<WorktreeInfo> made;
        for (auto& creation : creations) EXPECT_NO_THROW(made.push_back(creation.get()));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), Worktrees);

        std::vector<std::future<void>> removals;
        for (const auto& worktree : made)
            removals.push_back(Velmorant::Tests::Support::Start(manager.RemoveAsync(worktree, true, {}), pool));
        for (auto& removal : removals) EXPECT_NO_THROW(removal.get());
        EXPECT_EQ(OwnRefs(), "");
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_TRUE(Journal().empty());
        EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(".tessarine"), std::string::npos);
        if (HasFailure()) break;
    }
}

TEST_F(WorktreeManagerTest, StartUpCleanupDeletesTheRootsSubfoldersAndTheRepositoriesGeneratedOnesExceptThoseKept) {
    auto manager = Manager();
    // A missing root is nothing to do.
    Await(manager.CleanupOrphanedAsync());
    EXPECT_TRUE(recorder_->Entries().empty());

    const fs::path root = config_.WorktreeRoot;
    WriteText(root / "agent-0123456789abcd" / "f", "x");
    WriteText(root / "something-else" / "f", "x");
    WriteText(root / "Kept" / "f", "x");
    WriteText(root / "plain-file", "x");
    // A link among them goes as a link; what it points to stays.
    WriteText(Sub("linked/f"), "x");
    fs::create_directory_symlink(Sub("linked"), root / "link");
    const fs::path allowed = Sub("allowed");
    WriteText(allowed / ".tessarine" / "worktrees" / "agent-ffffffffffffff" / "f", "x");
    // In a repository's worktrees folder, one of another name is not this system's to delete.
    WriteText(allowed / ".tessarine" / "worktrees" / "users-own" / "f", "x");
    WriteText(allowed / ".tessarine" / "worktrees" / "agent-FFFFFFFFFFFFFF" / "f", "x");
    config_.AllowedRepos = {allowed.string() + "/*"};

    Await(manager.CleanupOrphanedAsync(std::vector<std::string>{(root / "kept").string()}));
    EXPECT_FALSE(fs::exists(root / "agent-0123456789abcd"));
    EXPECT_FALSE(fs::exists(root / "something-else"));
    EXPECT_TRUE(fs::exists(root / "Kept"));
    EXPECT_TRUE(fs::exists(root / "plain-file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_EQ(ReadText(Sub("linked/f")), "x");
    EXPECT_FALSE(fs::exists(allowed / ".tessarine" / "worktrees" / "agent-ffffffffffffff"));
    EXPECT_TRUE(fs::exists(allowed / ".tessarine" / "worktrees" / "users-own" / "f"));
    EXPECT_TRUE(fs::exists(allowed / ".tessarine" / "worktrees" / "agent-FFFFFFFFFFFFFF" / "f"));
    auto logged = LoggedPaths("LogCleaningUp");
    std::sort(logged.begin(), logged.end());
    const std::string prefix = "Cleaning up orphaned worktree: ";
    EXPECT_EQ(logged, (std::vector<std::string>{
                          prefix + (allowed / ".tessarine/worktrees/agent-ffffffffffffff").string(),
                          prefix + (root / "agent-0123456789abcd").string(), prefix + (root / "link").string(),
                          prefix + (root / "something-else").string()}));
}

TEST_F(WorktreeManagerTest, StartUpCleanupRemovesWhatTheJournalRecordsAndNothingOfAnotherShape) {
    auto manager = Manager();
    const auto plain = Create(manager, repo_);
    const auto review = Create(manager, repo_, "refs/pull/42/head");
    WriteText(Sub("folder/x.txt"), "x");
    const auto snapshot = Create(manager, Sub("folder"));
    // Entries no run of this manager writes: a folder of the user's, another repository's branch.
    const auto foreign = Sub("precious");
    fs::create_directories(foreign);
    auto journal = Journal();
    journal.push_back(WorktreeInfo{foreign, "", repo_, true, std::nullopt});
    journal.push_back(
        WorktreeInfo{repo_ + "/.tessarine/worktrees/agent-11111111111111", "main", repo_, false, std::nullopt});
    WorktreeJournal(*options_.JournalPath).Replace(journal);

    // What a run killed at this moment leaves: the next one of the same name starts.
    auto next = Manager();
    Await(next.CleanupOrphanedAsync());
    for (const auto& worktree : {plain, review, snapshot}) EXPECT_FALSE(fs::exists(worktree.Path)) << worktree.Path;
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(Git(repo_, {"branch", "--list", "main"}), "* main");
    EXPECT_FALSE(fs::exists(*options_.JournalPath));
}

TEST_F(WorktreeManagerTest, StartUpCleanupEndsTheAgentsAKilledRunRecordedInThisBootOnly) {
    struct Case {
        const char* Name;
        bool OtherBoot;
    };
    for (const auto& c : {Case{"recorded in this boot", false}, Case{"recorded in another boot", true}}) {
        SCOPED_TRACE(c.Name);
        auto manager = Manager();
        const auto worktree = Create(manager, repo_);
        // An agent that ignores SIGTERM and SIGHUP, and a process it started that holds on.
        boost::asio::io_context io;
        Platform::Process::ProcessStartInfo info;
        info.Program = "/bin/sh";
        info.Arguments = {"-c", "trap '' TERM HUP; sleep 600 & echo $!; exec sleep 600"};
        info.WorkingDirectory = worktree.Path;
        info.StandardOutput = Platform::Process::StdioMode::Pipe;
        auto agent = Platform::Process::ChildProcess::Start(io.get_executor(), info);
        Platform::Process::Testing::KillOnExit killOnExit(agent);
        boost::asio::streambuf buffer;
        boost::asio::read_until(agent.StandardOutput(), buffer, '\n');
        pid_t child = 0;
        std::istream(&buffer) >> child;
        ASSERT_GT(child, 0);

        Await(manager.RecordProcessAsync(worktree.Path, agent.Id()));
        auto entries = WorktreeJournal(*options_.JournalPath).ReadEntries();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_TRUE(entries[0].Process);
        EXPECT_EQ(entries[0].Process->GroupId, agent.Id());
        EXPECT_EQ(entries[0].Process->StartTicks, Platform::Process::TryReadProcessStat(agent.Id())->StartTicks);
        EXPECT_EQ(entries[0].Process->BootId, Platform::Process::TryReadBootId());
        if (c.OtherBoot) {
            entries[0].Process->BootId = "00000000-0000-0000-0000-000000000000";
            WorktreeJournal(*options_.JournalPath).Replace(entries);
        }

        options_.LeftoverProcessGrace = std::chrono::milliseconds(300);
        auto next = Manager();
        Await(next.CleanupOrphanedAsync());
        EXPECT_FALSE(fs::exists(worktree.Path));
        EXPECT_EQ(Velmorant::Tests::Support::Runs(agent.Id()), c.OtherBoot);
        EXPECT_EQ(Velmorant::Tests::Support::Runs(child), c.OtherBoot);
        agent.KillProcessGroup();
        Platform::Process::Testing::Await(io, agent.WaitForExitAsync());
        EXPECT_TRUE(Journal().empty());
    }
}

TEST_F(WorktreeManagerTest, JournalEntriesWrittenBeforeProcessesWereRecordedStillRead) {
    const auto path = repo_ + "/.tessarine/worktrees/agent-0123456789abcd";
    WriteText(*options_.JournalPath, R"({"worktrees":[{"path":")" + path +
                                         R"(","branch":"tessarine/agent-0123456789abcd","source_repo":")" + repo_ +
                                         R"(","is_standalone":false}]})");
    WorktreeJournal journal(*options_.JournalPath);
    const WorktreeInfo worktree{path, "tessarine/agent-0123456789abcd", repo_, false, std::nullopt};
    EXPECT_EQ(journal.ReadEntries(), (std::vector<WorktreeJournal::Entry>{{worktree, std::nullopt}}));
    const RecordedProcess process{4242, 123456789012, "boot"};
    EXPECT_TRUE(journal.SetProcess(path, process));
    EXPECT_FALSE(journal.SetProcess(path + "x", process));
    EXPECT_EQ(journal.ReadEntries(), (std::vector<WorktreeJournal::Entry>{{worktree, process}}));
    EXPECT_EQ(journal.Read(), std::vector<WorktreeInfo>{worktree});
}

}  // namespace
}  // namespace Velmorant::Tests::Worktrees
