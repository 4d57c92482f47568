// RepoMatcher against real git checkouts in temporary folders: the walk to the root, duplicates,
// the origin comparison, the candidates from the known repositories and the allowed entries, and
// the 60 s origin cache in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "daemon/worktrees/GitTestSupport.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"

namespace Velmorant::Tests::RepoMatching {
namespace {

using namespace std::chrono_literals;
using Cli::Daemon::DaemonConfig;
using Cli::Daemon::Services::RepoMatcher;
using Worktrees::Await;
using Worktrees::Git;
using Worktrees::WriteText;
namespace fs = std::filesystem;

class RepoMatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        Worktrees::UseGitConfig(folder_.Sub("gitconfig"), "[user]\n\tname = Matcher Test\n\temail = m@test.invalid\n");
        config_ = std::make_shared<DaemonConfig>();
        factory_.AddProvider(recorder_);
    }

    // A checkout at `name` (created with its parents), with an origin when one is given.
    std::string Checkout(const std::string& name, const std::string& origin = {}) {
        const auto path = folder_.Sub(name);
        fs::create_directories(path);
        Git(path, {"init", "-q"});
        if (!origin.empty()) Git(path, {"remote", "add", "origin", origin});
        return path;
    }

    std::vector<std::string> Find(RepoMatcher& matcher, std::vector<std::string> candidates,
                                  const std::string& owner = "owner", const std::string& repo = "repo") {
        return Await(matcher.FindAsync(owner, repo, std::move(candidates), {}));
    }

    RepoMatcher NewMatcher() {
        return RepoMatcher(config_, knownRepos_, factory_.CreateLogger(RepoMatcher::LogCategory), clock_);
    }

    TempFolder folder_;
    // The known repositories in a configuration folder of the test's own.
    const std::shared_ptr<const Cli::Core::Config::RepoPathStore> knownRepos_ =
        std::make_shared<const Cli::Core::Config::RepoPathStore>(
            Cli::Core::PathHelpers(std::make_shared<Cli::Core::UserEnvironment>(Cli::Core::UserEnvironment::Variables{
                {"HOME", folder_.Sub("home")}, {"VELMORANT_CONFIG_DIR", folder_.Sub("config")}})));
    std::shared_ptr<DaemonConfig> config_;
    Platform::Async::ManualClock clock_;
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    Platform::Log::LoggerFactory factory_{Platform::Log::LogLevel::Trace};
};

TEST_F(RepoMatcherTest, FindsTheRootFromNineLevelsBelowButNotFromTen) {
    const auto root = Checkout("deep", "https://github.com/owner/repo.git");
    std::string nine = root;
    for (int level = 1; level <= 9; ++level) nine += "/d" + std::to_string(level);
    const std::string ten = nine + "/d10";
    fs::create_directories(ten);
    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {nine}), std::vector<std::string>{root});
    EXPECT_TRUE(Find(matcher, {ten}).empty());
}

TEST_F(RepoMatcherTest, ALinkedWorktreeWhoseGitIsAFileIsARoot) {
    const auto main = Checkout("main", "git@github.com:owner/repo.git");
    WriteText(fs::path(main) / "f.txt", "x\n");
    Git(main, {"add", "-A"});
    Git(main, {"commit", "-q", "-m", "one"});
    const auto linked = folder_.Sub("linked");
    Git(main, {"worktree", "add", "-q", linked});
    ASSERT_TRUE(fs::is_regular_file(fs::path(linked) / ".git"));
    fs::create_directories(fs::path(linked) / "src");

    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {linked + "/src"}), std::vector<std::string>{linked});
}

TEST_F(RepoMatcherTest, EachRootIsLookedAtOnceWhateverLeadsToIt) {
    const auto root = Checkout("dup", "https://github.com/owner/repo");
    fs::create_directories(root + "/a");
    fs::create_directories(root + "/b");
    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {root, root + "/", root + "//", root + "/a", root + "/b/../a", "", "  "}),
              std::vector<std::string>{root});
}

TEST_F(RepoMatcherTest, ComparesTheNormalisedOriginIgnoringCaseOnTheGitHubHostOnly) {
    struct Case {
        const char* Origin;
        bool Matches;
    };
    const Case cases[] = {
        {"git@GitHub.com:Owner/REPO.git", true},      {"ssh://git@github.com/owner/repo.git", true},
        {"https://user@github.com/owner/repo", true}, {"https://gitlab.com/owner/repo.git", false},
        {"git@github.example:owner/repo.git", false}, {"https://github.com/owner/repository", false},
        {"https://github.com/other/repo", false},     {"not a remote", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto root = Checkout("origin" + std::to_string(index++), c.Origin);
        auto matcher = NewMatcher();
        EXPECT_EQ(Find(matcher, {root}).size(), c.Matches ? 1u : 0u) << c.Origin;
    }
}

TEST_F(RepoMatcherTest, AnswersInCandidateOrderAndSkipsFoldersOutsideCheckouts) {
    const auto first = Checkout("first", "https://github.com/owner/repo");
    const auto second = Checkout("second", "https://github.com/owner/repo");
    const auto other = Checkout("other", "https://github.com/someone/else");
    fs::create_directories(folder_.Sub("plain"));
    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {second, folder_.Sub("plain"), folder_.Sub("missing"), other, first}),
              (std::vector<std::string>{second, first}));
}

TEST_F(RepoMatcherTest, AMissingOriginIsCachedForSixtySeconds) {
    const auto root = Checkout("bare-start");
    auto matcher = NewMatcher();
    EXPECT_TRUE(Find(matcher, {root}).empty());

    Git(root, {"remote", "add", "origin", "https://github.com/owner/repo.git"});
    clock_.Advance(59s);
    EXPECT_TRUE(Find(matcher, {root}).empty()) << "git was asked again within the minute";
    clock_.Advance(1s);
    EXPECT_EQ(Find(matcher, {root}), std::vector<std::string>{root});
}

TEST_F(RepoMatcherTest, AChangedOriginIsNoticedOnceTheEntryIsStale) {
    const auto root = Checkout("moving", "https://github.com/owner/repo.git");
    auto matcher = NewMatcher();
    ASSERT_EQ(Find(matcher, {root}), std::vector<std::string>{root});

    Git(root, {"remote", "set-url", "origin", "https://github.com/owner/elsewhere.git"});
    clock_.Advance(30s);
    EXPECT_EQ(Find(matcher, {root}), std::vector<std::string>{root});
    clock_.Advance(30s);
    EXPECT_TRUE(Find(matcher, {root}).empty());
    EXPECT_EQ(Find(matcher, {root}, "owner", "elsewhere"), std::vector<std::string>{root});
}

TEST_F(RepoMatcherTest, LooksAtTheKnownRepositoriesAfterTheRequestsPaths) {
    const auto known = Checkout("known", "https://github.com/owner/repo");
    const auto asked = Checkout("asked", "https://github.com/owner/repo");
    WriteText(knownRepos_->ReposPath(), R"([{"path":")" + known + R"(","last_used":"2026-01-01T00:00:00+00:00"}])");
    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {asked}), (std::vector<std::string>{asked, known}));
    EXPECT_EQ(Find(matcher, {known}), (std::vector<std::string>{known}));
}

TEST_F(RepoMatcherTest, AnAllowedSubtreeEntryAddsTheFolderBeforeItsStar) {
    const auto atEntry = Checkout("allowed/at", "https://github.com/owner/repo");
    const auto above = Checkout("allowed/above", "https://github.com/owner/repo");
    fs::create_directories(above + "/inner");
    config_->AllowedRepos = {atEntry + "/*", above + "/inner/*", "/*", ""};
    auto matcher = NewMatcher();
    EXPECT_EQ(Find(matcher, {}), (std::vector<std::string>{atEntry, above}));
}

TEST_F(RepoMatcherTest, NothingToLookAtAnswersAnEmptyList) {
    auto matcher = NewMatcher();
    EXPECT_TRUE(Find(matcher, {}).empty());
    EXPECT_TRUE(recorder_->Entries().empty());
}

TEST_F(RepoMatcherTest, TheCallersCancellationEndsTheLookup) {
    const auto root = Checkout("cancelled", "https://github.com/owner/repo");
    auto matcher = NewMatcher();
    Platform::Async::CancelSource source;
    source.Cancel();
    EXPECT_THROW(Await(matcher.FindAsync("owner", "repo", {root}, source.Token())),
                 Platform::Async::OperationCancelledException);
}

}  // namespace
}  // namespace Velmorant::Tests::RepoMatching
