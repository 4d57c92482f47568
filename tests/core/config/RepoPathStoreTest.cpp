// The known-repositories file against a real temporary configuration folder: recording, ordering,
// path normalisation, damaged files and concurrent additions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ConfigTestSupport.hpp"
#include "support/Await.hpp"
#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"

using namespace Velmorant::Cli::Core::Config;
using namespace Velmorant::Tests;
using Velmorant::Cli::Core::RepoEntry;

namespace {

std::vector<std::string> SortedPaths(const RepoPathStore& store) { return Await(store.GetSortedPathsAsync()); }
std::vector<RepoEntry> Load(const RepoPathStore& store) { return Await(store.LoadAsync()); }
void Add(const RepoPathStore& store, const std::string& path) { Await(store.AddAsync(path)); }

}  // namespace

TEST(RepoPathStore, NormalizesPathsTextually) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    struct Case {
        std::string path;
        std::string normalized;
    };
    const std::vector<Case> cases = {
        {"/src/app", "/src/app"},
        {"/src/app/", "/src/app"},
        {"/src/app///", "/src/app"},
        {"/src/./x/../app", "/src/app"},
        {"/src/App", "/src/App"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(RepoPathStore::NormalizePath(c.path), c.normalized) << c.path;

    {
        WorkingDirectoryScope inSandbox(sandbox.Root());
        EXPECT_EQ(RepoPathStore::NormalizePath("repo/sub/.."), sandbox.Root() + "/repo");
    }

    EXPECT_THROW(RepoPathStore::NormalizePath(""), std::invalid_argument);
    EXPECT_THROW(RepoPathStore::NormalizePath(std::string("/a\0b", 4)), std::invalid_argument);
}

TEST(RepoPathStore, NothingIsCreatedUntilTheFirstRecording) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    EXPECT_EQ(store.ReposPath(), sandbox.File("repos.json"));
    EXPECT_TRUE(SortedPaths(store).empty());
    EXPECT_FALSE(std::filesystem::exists(sandbox.ConfigDir()));
    Add(store, "/src/a");
    EXPECT_EQ(SortedPaths(store), std::vector<std::string>{"/src/a"});
}

TEST(RepoPathStore, FileIsACompactArrayNewestFirstWrittenThroughAProcessTemporary) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    const std::string temporary = sandbox.File("repos." + std::to_string(::getpid()) + ".tmp");
    WriteWholeFile(temporary, "left by a crashed writer");
    Await(store.SaveAsync({
        RepoEntry{"/old", *Platform::Json::DateTimeOffset::TryParse("2024-01-01T00:00:00Z")},
        RepoEntry{"/new", *Platform::Json::DateTimeOffset::TryParse("2024-06-01T12:30:00.5+02:00")},
    }));
    EXPECT_EQ(ReadWholeFile(sandbox.File("repos.json")),
              R"([{"path":"/new","last_used":"2024-06-01T12:30:00.5+02:00"},)"
              R"({"path":"/old","last_used":"2024-01-01T00:00:00+00:00"}])");
    EXPECT_FALSE(std::filesystem::exists(temporary));

    Add(store, "/old/");
    const auto entries = Load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Path, "/old");
    EXPECT_EQ(entries[0].LastUsed.OffsetMinutes(), 0);  // recorded in UTC
    EXPECT_EQ(entries[1].Path, "/new");
}

TEST(RepoPathStore, RecordingAgainMovesTheEntryToTheFrontAndKeepsOneEntry) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    Add(store, "/src/a");
    Add(store, "/src/b");
    const auto firstB = Load(store);
    Add(store, "/src/a/");
    EXPECT_EQ(SortedPaths(store), (std::vector<std::string>{"/src/a", "/src/b"}));
    const auto entries = Load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GE(entries[0].LastUsed, firstB[0].LastUsed);
}

TEST(RepoPathStore, PathsDifferingInLetterCaseAreTwoEntriesOnLinux) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    Add(store, "/src/App");
    Add(store, "/src/app");
    EXPECT_EQ(Load(store).size(), 2u);
}

TEST(RepoPathStore, RelativePathIsStoredAbsolute) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    {
        WorkingDirectoryScope inSandbox(sandbox.Root());
        Add(store, "checkout/");
    }
    EXPECT_EQ(SortedPaths(store), std::vector<std::string>{sandbox.Root() + "/checkout"});
}

TEST(RepoPathStore, EqualTimesKeepTheirFileOrder) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    WriteWholeFile(
        sandbox.File("repos.json"),
        R"([{"path":"/b","last_used":"2024-01-01T00:00:00Z"},{"path":"/a","last_used":"2024-01-01T01:00:00+01:00"},)"
        R"({"path":"/c","last_used":"2024-01-01T00:00:00Z"},{"path":"/z","last_used":"2025-01-01T00:00:00Z"}])");
    EXPECT_EQ(SortedPaths(store), (std::vector<std::string>{"/z", "/b", "/a", "/c"}));
    const auto entries = Load(store);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Path, "/b");  // loading keeps file order
}

TEST(RepoPathStore, UnusableContentReadsAsEmptyAndIsReplacedByTheNextRecording) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    for (const std::string text : {"", "not json", "null", "{}", "[1,", "[] []", "\"x\""}) {
        WriteWholeFile(sandbox.File("repos.json"), text);
        EXPECT_TRUE(Load(store).empty()) << text;
    }
    WriteWholeFile(sandbox.File("repos.json"), "not json");
    Add(store, "/src/a");
    EXPECT_EQ(SortedPaths(store), std::vector<std::string>{"/src/a"});
}

TEST(RepoPathStore, OneBadEntryCostsOnlyItself) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    WriteWholeFile(sandbox.File("repos.json"),
                   R"([{"path":"/good1","last_used":"2024-03-01T00:00:00Z"},)"
                   R"({"path":"/no-time"},)"
                   R"({"path":"/bad-time","last_used":"yesterday"},)"
                   R"({"path":null,"last_used":"2024-01-01T00:00:00Z"},)"
                   R"(7,null,[],"text",)"
                   R"({"last_used":"2024-01-01T00:00:00Z"},)"
                   R"({"path":"/good2","last_used":"2024-02-01T00:00:00Z","extra":{"x":[1]}}])");
    const auto entries = Load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Path, "/good1");
    EXPECT_EQ(entries[1].Path, "/good2");

    Add(store, "/src/new");
    EXPECT_EQ(SortedPaths(store), (std::vector<std::string>{"/src/new", "/good1", "/good2"}));
}

TEST(RepoPathStore, UnreadableFileIsNotReplacedByAnAddition) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    const std::string content = R"([{"path":"/keep","last_used":"2024-03-01T00:00:00Z"}])";
    WriteWholeFile(sandbox.File("repos.json"), content);
    ::chmod(sandbox.File("repos.json").c_str(), 0);
    ::chmod(sandbox.Root().c_str(), 0755);
    ::chmod(sandbox.ConfigDir().c_str(), 0777);
    const std::string seen = RunUnprivileged([&store] {
        std::string result = Await(store.LoadAsync()).empty() ? "empty;" : "entries;";
        try {
            Await(store.AddAsync("/src/new"));
            result += "added";
        } catch (const std::system_error& error) {
            result += error.code().message();
        }
        return result;
    });
    EXPECT_EQ(seen, "empty;Permission denied");
    EXPECT_EQ(ReadWholeFile(sandbox.File("repos.json")), content);
}

TEST(RepoPathStore, ALinkToADeviceIsNeitherReadNorReplaced) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    sandbox.CreateConfigDir();
    std::filesystem::create_symlink("/dev/zero", sandbox.File("repos.json"));
    EXPECT_TRUE(Load(store).empty());
    try {
        Add(store, "/src/new");
        ADD_FAILURE() << "the link was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().message(), "not a regular file");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(sandbox.File("repos.json")));
}

TEST(RepoPathStore, ANewFileGetsTheProcessDefaultMode) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    for (const auto& [umask, mode] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}}) {
        SCOPED_TRACE(umask);
        std::filesystem::remove(sandbox.File("repos.json"));
        const mode_t previous = ::umask(umask);
        Add(store, "/src/a");
        ::umask(previous);
        EXPECT_EQ(ModeOf(sandbox.File("repos.json")), mode);
    }
}

TEST(RepoPathStore, SaveFailureReachesTheCaller) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    WriteWholeFile(sandbox.ConfigDir(), "a file where the folder should be");
    EXPECT_THROW(Add(store, "/src/a"), std::filesystem::filesystem_error);
    EXPECT_THROW(Add(store, ""), std::invalid_argument);
}

TEST(RepoPathStore, ConcurrentAdditionsAreAllRecorded) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    boost::asio::thread_pool pool(4);
    std::vector<std::future<void>> pending;
    for (int i = 0; i < 24; ++i) {
        pending.push_back(Velmorant::Tests::Support::Start(store.AddAsync("/src/r" + std::to_string(i)), pool));
    }
    for (auto& f : pending) f.get();
    pool.join();
    EXPECT_EQ(Load(store).size(), 24u);
}

TEST(RepoPathStore, SavesAndAdditionsOfOneProcessNeverOverlap) {
    ConfigSandbox sandbox;
    const RepoPathStore store(sandbox.Paths());
    const auto when = *Platform::Json::DateTimeOffset::TryParse("2024-01-01T00:00:00Z");
    boost::asio::thread_pool pool(4);
    std::vector<std::future<void>> pending;
    for (int i = 0; i < 16; ++i) {
        pending.push_back(Velmorant::Tests::Support::Start(store.SaveAsync({RepoEntry{"/saved", when}}), pool));
        pending.push_back(Velmorant::Tests::Support::Start(store.AddAsync("/src/r" + std::to_string(i)), pool));
    }
    for (auto& f : pending) EXPECT_NO_THROW(f.get());
    pool.join();
    EXPECT_FALSE(Load(store).empty());
    EXPECT_FALSE(std::filesystem::exists(sandbox.File("repos." + std::to_string(::getpid()) + ".tmp")));
}
