// The launchers on real repositories that commit links where a launcher writes, checked out as a
// default launch (the repository's own head) and as a review (a pull request's head ref): whatever
// a link points at outside the worktree stays byte for byte as it was, and the worktree gets
// regular files with the content the agent needs.
#include <gtest/gtest.h>

#include <map>

#include "LauncherTestSupport.hpp"
#include "platform/json/JsonNode.hpp"
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"

namespace {

using Platform::Json::JsonNode;
using Velmorant::Cli::Core::MakeList;
using Velmorant::Cli::Core::ReviewLaunchInfo;
using Velmorant::Cli::Core::Text;
using Velmorant::Cli::Core::Commands::ReviewLaunchBuilder;
using Velmorant::Cli::Daemon::Services::AgentLeftovers;
using Velmorant::Cli::Daemon::Services::ClaudeLauncher;
using Velmorant::Cli::Daemon::Services::CodexLauncher;
using Velmorant::Cli::Daemon::Services::LauncherContext;
using Velmorant::Cli::Daemon::Services::WorktreeInfo;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::RunShell;
using Velmorant::Tests::WriteWholeFile;
namespace fs = std::filesystem;

// A link the repository commits: its name in the repository and the target text it holds.
struct Link {
    std::string Name;
    std::string Target;
};

enum class Kind { Default, Review };

// Every entry under a folder: a file's bytes, a link's target, or a folder mark.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            entries[name] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[name] = "folder";
        } else {
            entries[name] = "file: " + ReadWholeFile(it->path());
        }
    }
    return entries;
}

bool IsRegularFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }
bool IsRealFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

class PlantedLinkTest : public Velmorant::Tests::LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        // The user's files a hostile repository aims at, beside the repositories.
        victims_ = repos_.Sub("victims");
        WriteWholeFile(victims_ + "/profile", "export PATH=$HOME/bin:$PATH\n");
        WriteWholeFile(victims_ + "/other.json", "{\"theme\": \"dark\"}\n");
        WriteWholeFile(victims_ + "/folder/keep.md", "the user's own notes\n");
    }

    // A repository whose launch head commits the links: for a default launch its main branch, for
    // a review only refs/pull/7/head, with main left clean. Returns the worktree, made as the
    // worktree manager makes it.
    WorktreeInfo Checkout(const std::string& name, Kind kind, const std::vector<Link>& links) {
        const std::string repo = repos_.Sub(name);
        fs::create_directories(repo);
        RunShell("git -C " + repo + " init -q -b main");
        WriteWholeFile(repo + "/README.md", "project\n");
        RunShell("git -C " + repo + " add README.md");
        RunShell("git -C " + repo + " commit -q -m initial");
        if (kind == Kind::Review) RunShell("git -C " + repo + " checkout -q -b contribution");
        for (const auto& link : links) {
            fs::create_directories(fs::path(repo + "/" + link.Name).parent_path());
            fs::create_symlink(link.Target, repo + "/" + link.Name);
            RunShell("git -C " + repo + " add " + link.Name);
        }
        RunShell("git -C " + repo + " commit -q -m links");
        std::string head = "HEAD";
        if (kind == Kind::Review) {
            RunShell("git -C " + repo + " update-ref refs/pull/7/head contribution");
            RunShell("git -C " + repo + " checkout -q main");
            RunShell("git -C " + repo + " branch -q -D contribution");
            head = "refs/pull/7/head";
        }
        const std::string path = repo + "/.tessarine/worktrees/agent-0123456789abcd";
        RunShell("git -C " + repo + " worktree add -q -b tessarine/agent-0123456789abcd " + path + " " + head);
        return {path, "tessarine/agent-0123456789abcd", repo, false, std::nullopt};
    }

    LauncherContext ContextFor(const WorktreeInfo& worktree, Kind kind) const {
        LauncherContext context = Context(worktree);
        context.SourceRepoPath = worktree.SourceRepo;
        context.Tools = MakeList<Text>({"Read"});
        context.Prompt = "go";
        if (kind == Kind::Review) {
            context.IsReview = true;
            context.Review = ReviewLaunchInfo{"owner", "repo", 7};
            context.ReviewLaunch = ReviewLaunchBuilder::ReviewLaunch{home_.Sub("review.json"), "You review"};
        }
        return context;
    }

    std::string victims_;
};

TEST_F(PlantedLinkTest, ClaudeWritesNoFileALinkOfTheRepositoryPointsAt) {
    struct Case {
        const char* Name;
        std::vector<Link> Links;
    };
    const Case cases[] = {
        {"absolute links to a shell profile and a JSON file",
         {{".claude/settings.local.json", victims_ + "/profile"}, {".mcp.json", victims_ + "/other.json"}}},
        // From <repository>/.tessarine/worktrees/<agent>/, four levels up is the repositories' folder.
        {"relative links climbing out",
         {{".claude/settings.local.json", "../../../../../victims/profile"},
          {".mcp.json", "../../../../victims/other.json"}}},
        {"a settings folder link", {{".claude", victims_ + "/folder"}}},
        {"dangling links",
         {{".claude/settings.local.json", victims_ + "/created.json"}, {".mcp.json", "../../../../victims/new.json"}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        for (const Kind kind : {Kind::Default, Kind::Review}) {
            SCOPED_TRACE(std::string(c.Name) + (kind == Kind::Review ? ", review" : ", default"));
            const auto worktree = Checkout("repo-" + std::to_string(index++), kind, c.Links);
            // Every step has something to write: a user tool server, a file for the overlay, a tool.
            WriteWholeFile(home_.Sub(".claude.json"), "{\"projects\": {\"" + worktree.SourceRepo +
                                                          "\": {\"mcpServers\": {\"db\": {\"command\": \"db\"}}}}}");
            const std::string settings = worktree.SourceRepo + "/.claude";
            if (!fs::is_symlink(fs::symlink_status(settings))) WriteWholeFile(settings + "/commands/local.md", "mine");
            const auto before = Snapshot(victims_);

            ClaudeLauncher launcher(config_, Paths(), factory_.CreateLogger(ClaudeLauncher::LogCategory));
            const LauncherContext context = ContextFor(worktree, kind);
            launcher.Prepare(context);
            launcher.Cleanup(AgentLeftovers{context.AgentId, worktree.Path, launcher.BuildArgs(context).McpConfigPath});

            EXPECT_EQ(Snapshot(victims_), before);
            // The links' places now hold the worktree's own files, with what the agent needs.
            EXPECT_TRUE(IsRealFolder(worktree.Path + "/.claude"));
            ASSERT_TRUE(IsRegularFile(worktree.Path + "/.mcp.json"));
            EXPECT_NE(JsonNode::Parse(ReadWholeFile(worktree.Path + "/.mcp.json")).Find("mcpServers")->Find("db"),
                      nullptr);
            ASSERT_TRUE(IsRegularFile(worktree.Path + "/.claude/settings.local.json"));
            EXPECT_EQ(
                JsonNode::Parse(ReadWholeFile(worktree.Path + "/.claude/settings.local.json")).ToJson(),
                R"({"enableAllProjectMcpServers":true,"enabledMcpjsonServers":["db"],"permissions":{"allow":["Read"]}})");
            EXPECT_TRUE(Warnings().empty()) << Warnings().front().Message << "\n" << Warnings().front().Error;
        }
    }
}

TEST_F(PlantedLinkTest, CodexCopiesItsSettingsIntoARealFolderWhereTheRepositoryHasALink) {
    int index = 0;
    for (const std::string& target : {victims_ + "/folder", std::string("../../../../victims/folder")}) {
        SCOPED_TRACE(target);
        const auto worktree = Checkout("codex-" + std::to_string(index++), Kind::Review, {{".codex", target}});
        const std::string hooks =
            R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook start"}]}],)"
            R"("Stop":[{"hooks":[{"command":"velmorant codex-hook stop"}]}],)"
            R"("PermissionRequest":[{"hooks":[{"command":"velmorant codex-hook permission"}]}]}})";
        WriteWholeFile(worktree.SourceRepo + "/.codex/hooks.json", hooks);
        const auto before = Snapshot(victims_);

        CodexLauncher launcher(config_, Paths(), factory_.CreateLogger(CodexLauncher::LogCategory));
        LauncherContext context = Context(worktree);
        context.SourceRepoPath = worktree.SourceRepo;
        EXPECT_NO_THROW(launcher.Prepare(context));

        EXPECT_EQ(Snapshot(victims_), before);
        EXPECT_TRUE(IsRealFolder(worktree.Path + "/.codex"));
        EXPECT_EQ(ReadWholeFile(worktree.Path + "/.codex/hooks.json"), hooks);
        EXPECT_TRUE(Warnings().empty()) << Warnings().front().Message << "\n" << Warnings().front().Error;
    }
}

}  // namespace
