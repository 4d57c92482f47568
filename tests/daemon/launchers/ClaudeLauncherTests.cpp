// ClaudeLauncher on a real worktree of a real repository with a real temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LauncherTestSupport.hpp"
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"

namespace {

using Velmorant::Cli::Core::ClaudePaths;
using Velmorant::Cli::Core::MakeList;
using Velmorant::Cli::Core::Text;
using Velmorant::Cli::Core::Commands::ReviewLaunchBuilder;
using Velmorant::Cli::Daemon::Services::AgentLeftovers;
using Velmorant::Cli::Daemon::Services::ClaudeLauncher;
using Velmorant::Cli::Daemon::Services::LauncherContext;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::WriteWholeFile;
namespace fs = std::filesystem;

class ClaudeLauncherTest : public Velmorant::Tests::LauncherFixture {
protected:
    ClaudeLauncher Launcher() {
        return ClaudeLauncher(config_, Paths(), factory_.CreateLogger(ClaudeLauncher::LogCategory));
    }
    std::string UserConfig() const { return home_.Sub(".claude.json"); }
};

TEST_F(ClaudeLauncherTest, NormalAndReviewArgumentLists) {
    ClaudeLauncher launcher = Launcher();
    LauncherContext context = Context({"/w", "", "/s", true, std::nullopt});
    struct Case {
        const char* Name;
        Text Effort, Model, Prompt;
        bool Review;
        std::vector<std::string> Expected;
    } cases[] = {
        {"all three", "high", "opus", "fix it", false, {"--effort", "high", "--model", "opus", "--", "fix it"}},
        {"none", std::nullopt, std::nullopt, std::nullopt, false, {}},
        {"empty values", "", "", "", false, {}},
        {"effort passed as it comes", "max", std::nullopt, "-x", false, {"--effort", "max", "--", "-x"}},
        {"review",
         "high",
         "opus",
         "ignored",
         true,
         {"--mcp-config", "/tmp/review.json", "--system-prompt", "You review", "--model", "opus"}},
        {"review without model",
         std::nullopt,
         "",
         "ignored",
         true,
         {"--mcp-config", "/tmp/review.json", "--system-prompt", "You review"}},
    };
    for (const auto& c : cases) {
        context.Effort = c.Effort;
        context.Model = c.Model;
        context.Prompt = c.Prompt;
        context.IsReview = c.Review;
        context.ReviewLaunch = c.Review
                                   ? std::optional(ReviewLaunchBuilder::ReviewLaunch{"/tmp/review.json", "You review"})
                                   : std::nullopt;
        const auto args = launcher.BuildArgs(context);
        EXPECT_EQ(args.Args, c.Expected) << c.Name;
        EXPECT_EQ(args.McpConfigPath, c.Review ? std::optional<std::string>("/tmp/review.json") : std::nullopt)
            << c.Name;
    }
    context.IsReview = true;  // a review flag without its set-up is a normal launch
    context.ReviewLaunch.reset();
    EXPECT_EQ(launcher.BuildArgs(context).Args, (std::vector<std::string>{"--", "ignored"}));
}

TEST_F(ClaudeLauncherTest, PreparesAWorktreeFromTheUsersFilesAndKeepsTheirFormModeAndLink) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(source_ + "/.claude/settings.json", R"({"model":"repo"})");
    WriteWholeFile(source_ + "/.claude/commands/local.md", "uncommitted command");
    WriteWholeFile(worktree.Path + "/.claude/settings.json", R"({"model":"committed"})");
    WriteWholeFile(worktree.Path + "/.mcp.json", R"({"mcpServers":{"shared":{"command":"repo-version"}},"other":1})");
    fs::create_directories(ClaudePaths(Paths()).ProjectDir(source_));

    const std::string user =
        std::string(R"({"numStartups": 12.50, "projects": {")") + source_ +
        R"(": {"mcpServers": {)"
        R"("db": {"command": "db-server", "args": ["--port", 5432], "env": {"TOKEN": "s3cret"}},)"
        R"("web": {"url": "https://tools.invalid", "headers": {"Authorization": "Bearer s3cret"}},)"
        R"("shared": {"command": "user-version"}, "gone": null}}}, "oauthAccount": {"email": "me"}})";
    WriteWholeFile(home_.Sub("dotfiles/claude.json"), user);
    ASSERT_EQ(::chmod(home_.Sub("dotfiles/claude.json").c_str(), 0600), 0);
    fs::create_symlink(home_.Sub("dotfiles/claude.json"), UserConfig());

    LauncherContext context = Context(worktree);
    context.Tools = MakeList<Text>({"Bash(npm test)", "Read", "Bash(npm test)"});
    Launcher().Prepare(context);
    EXPECT_TRUE(Warnings().empty()) << Warnings().front().Message << "\n" << Warnings().front().Error;

    // The overlay adds what the worktree lacks; the committed file wins.
    EXPECT_EQ(ReadWholeFile(worktree.Path + "/.claude/settings.json"), R"({"model":"committed"})");
    EXPECT_EQ(ReadWholeFile(worktree.Path + "/.claude/commands/local.md"), "uncommitted command");
    const std::string link = ClaudePaths(Paths()).ProjectDir(worktree.Path);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), ClaudePaths(Paths()).ProjectDir(source_));

    // The user's servers arrive without their credentials; the repository's own stays as it was.
    EXPECT_EQ(ReadWholeFile(worktree.Path + "/.mcp.json"),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"shared\": {\n"
              "      \"command\": \"repo-version\"\n"
              "    },\n"
              "    \"db\": {\n"
              "      \"command\": \"db-server\",\n"
              "      \"args\": [\n"
              "        \"--port\",\n"
              "        5432\n"
              "      ]\n"
              "    },\n"
              "    \"web\": {\n"
              "      \"url\": \"https://tools.invalid\"\n"
              "    }\n"
              "  }\n"
              "}");

    // Trust: written through the link, mode kept, everything else of the user's file as it was.
    EXPECT_TRUE(fs::is_symlink(UserConfig()));
    EXPECT_EQ(fs::status(UserConfig()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto written = Platform::Json::JsonNode::Parse(ReadWholeFile(UserConfig()));
    EXPECT_EQ(written.Find("numStartups")->AsNumberText(), "12.50");
    EXPECT_EQ(written.AsObject().back().first, "oauthAccount");
    const auto* entry = written.Find("projects")->Find(worktree.Path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ToJson(), R"({"hasTrustDialogAccepted":true})");
    EXPECT_NE(written.Find("projects")->Find(source_)->Find("mcpServers")->Find("db")->Find("env"), nullptr);

    // The servers of .mcp.json are enabled, then the launch's tools allowed, each once.
    const auto settings =
        Platform::Json::JsonNode::Parse(ReadWholeFile(worktree.Path + "/.claude/settings.local.json"));
    EXPECT_EQ(settings.ToJson(), R"({"enableAllProjectMcpServers":true,"enabledMcpjsonServers":["shared","db","web"],)"
                                 R"j("permissions":{"allow":["Bash(npm test)","Read"]}})j");
}

TEST_F(ClaudeLauncherTest, WithoutAUserFileTrustCreatesOneHoldingOnlyTheWorktree) {
    const auto worktree = MakeWorktree();
    Launcher().Prepare(Context(worktree));
    EXPECT_TRUE(Warnings().empty());
    EXPECT_FALSE(fs::exists(worktree.Path + "/.mcp.json"));
    EXPECT_FALSE(fs::exists(worktree.Path + "/.claude/settings.local.json"));
    EXPECT_EQ(ReadWholeFile(UserConfig()), "{\n  \"projects\": {\n    \"" + worktree.Path +
                                               "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
}

TEST_F(ClaudeLauncherTest, AWorktreeTrustedAlreadyLeavesTheUserFileUntouched) {
    const auto worktree = MakeWorktree();
    const std::string user = "{\"projects\":{\"" + worktree.Path + "\":{\"hasTrustDialogAccepted\":true}}}\n";
    WriteWholeFile(UserConfig(), user);
    struct stat before {};
    ::stat(UserConfig().c_str(), &before);
    Launcher().Prepare(Context(worktree));
    struct stat after {};
    ::stat(UserConfig().c_str(), &after);
    EXPECT_EQ(ReadWholeFile(UserConfig()), user);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ClaudeLauncherTest, AUserFileThatIsNoObjectFailsTrustWithoutWritingAndTheOtherGroupsStillRun) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(worktree.Path + "/.mcp.json", R"({"mcpServers":{"repo":{"command":"x"}}})");
    for (const std::string user : {"[]", "{\"projects\": ", "\xEF\xBB\xBF\"text\""}) {
        WriteWholeFile(UserConfig(), user);
        LauncherContext context = Context(worktree);
        context.Tools = MakeList<Text>({"Read"});
        Launcher().Prepare(context);
        EXPECT_EQ(ReadWholeFile(UserConfig()), user);
        EXPECT_FALSE(Entries("LogTrustWorktreeFailed").empty()) << user;
        EXPECT_EQ(Entries("LogTrustWorktreeFailed").back().Message,
                  "Failed to pre-trust worktree for agent agent-1 (continuing)");
        // The settings part of trust is skipped; the tool permissions still land.
        EXPECT_EQ(ReadWholeFile(worktree.Path + "/.claude/settings.local.json"),
                  "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ]\n  }\n}");
        fs::remove(worktree.Path + "/.claude/settings.local.json");
    }
}

TEST_F(ClaudeLauncherTest, EnabledServersAndAllowedToolsAreAppendedAfterWhatIsThere) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(worktree.Path + "/.mcp.json", R"({"mcpServers":{"a":{},"b":{},"c":{}}})");
    WriteWholeFile(
        worktree.Path + "/.claude/settings.local.json",
        R"j({"enableAllProjectMcpServers":true,"enabledMcpjsonServers":["b",7,"b","x"],"permissions":{"allow":["Read","Edit"],"deny":["Bash"]}})j");
    LauncherContext context = Context(worktree);
    context.Tools = MakeList<Text>({"Edit", "Write", "Read", "Grep"});
    Launcher().Prepare(context);
    EXPECT_EQ(Platform::Json::JsonNode::Parse(ReadWholeFile(worktree.Path + "/.claude/settings.local.json")).ToJson(),
              R"({"enableAllProjectMcpServers":true,"enabledMcpjsonServers":["b","x","a","c"],)"
              R"("permissions":{"allow":["Read","Edit","Write","Grep"],"deny":["Bash"]}})");
}

TEST_F(ClaudeLauncherTest, AFailedOverlaySkipsTheLinkOnly) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(source_ + "/.claude/settings.json", "{}");
    WriteWholeFile(worktree.Path + "/.claude", "a file where the folder goes");
    fs::create_directories(ClaudePaths(Paths()).ProjectDir(source_));
    Launcher().Prepare(Context(worktree));
    ASSERT_EQ(Entries("LogOverlayFailed").size(), 1u);
    EXPECT_EQ(Entries("LogOverlayFailed")[0].Message,
              "Failed to overlay .claude settings for agent agent-1 (continuing)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ClaudePaths(Paths()).ProjectDir(worktree.Path))));
    EXPECT_TRUE(fs::exists(UserConfig()));  // trust still ran
}

TEST_F(ClaudeLauncherTest, CleanupRemovesTheLinkAndTheReviewFileButNeverARealSessionFolder) {
    const auto worktree = MakeWorktree();
    fs::create_directories(ClaudePaths(Paths()).ProjectDir(source_) + "/session-1");
    Launcher().Prepare(Context(worktree));
    ASSERT_TRUE(fs::is_symlink(ClaudePaths(Paths()).ProjectDir(worktree.Path)));
    WriteWholeFile(home_.Sub("review.json"), "{}");

    Launcher().Cleanup(AgentLeftovers{"agent-1", worktree.Path, home_.Sub("review.json")});
    EXPECT_FALSE(fs::exists(fs::symlink_status(ClaudePaths(Paths()).ProjectDir(worktree.Path))));
    EXPECT_TRUE(fs::exists(ClaudePaths(Paths()).ProjectDir(source_) + "/session-1"));
    EXPECT_FALSE(fs::exists(home_.Sub("review.json")));

    fs::create_directories(ClaudePaths(Paths()).ProjectDir(worktree.Path) + "/kept");
    Launcher().Cleanup(AgentLeftovers{"agent-1", worktree.Path, home_.Sub("review.json")});  // file gone: no error
    EXPECT_TRUE(fs::exists(ClaudePaths(Paths()).ProjectDir(worktree.Path) + "/kept"));
    EXPECT_TRUE(Warnings().empty());

    // An existing session folder is never replaced by the link either.
    Launcher().Prepare(Context(worktree));
    EXPECT_FALSE(fs::is_symlink(ClaudePaths(Paths()).ProjectDir(worktree.Path)));
}

TEST_F(ClaudeLauncherTest, CleanupRemovesTheWorktreesTrustEntryOnlyAndKeepsTheUsersFileModeAndLink) {
    const auto worktree = MakeWorktree();
    // In the file's own rendering, so taking the entry out again must give back these very bytes.
    const std::string user =
        "{\n"
        "  \"numStartups\": 3,\n"
        "  \"projects\": {\n"
        "    \"" +
        source_ +
        "\": {\n"
        "      \"hasTrustDialogAccepted\": true\n"
        "    }\n"
        "  },\n"
        "  \"oauthAccount\": {}\n"
        "}";
    WriteWholeFile(home_.Sub("dotfiles/claude.json"), user);
    ASSERT_EQ(::chmod(home_.Sub("dotfiles/claude.json").c_str(), 0600), 0);
    fs::create_symlink(home_.Sub("dotfiles/claude.json"), UserConfig());

    Launcher().Prepare(Context(worktree));
    ASSERT_NE(Platform::Json::JsonNode::Parse(ReadWholeFile(UserConfig())).Find("projects")->Find(worktree.Path),
              nullptr);

    const AgentLeftovers leftovers{"agent-1", worktree.Path, std::nullopt};
    Launcher().Cleanup(leftovers);
    EXPECT_EQ(ReadWholeFile(UserConfig()), user);
    EXPECT_TRUE(fs::is_symlink(UserConfig()));
    EXPECT_EQ(fs::status(UserConfig()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Nothing left to remove: the file is not written again; without a file none is made.
    struct stat before {};
    ::stat(UserConfig().c_str(), &before);
    Launcher().Cleanup(leftovers);
    struct stat after {};
    ::stat(UserConfig().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    fs::remove(home_.Sub("dotfiles/claude.json"));
    fs::remove(UserConfig());
    Launcher().Cleanup(leftovers);
    EXPECT_FALSE(fs::exists(fs::symlink_status(UserConfig())));
    EXPECT_TRUE(Warnings().empty()) << Warnings().front().Message << "\n" << Warnings().front().Error;
}

TEST_F(ClaudeLauncherTest, AUserFileThatIsNotJsonIsLeftAsItIsAtCleanup) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(UserConfig(), "{\"projects\": ");
    Launcher().Cleanup(AgentLeftovers{"agent-1", worktree.Path, std::nullopt});
    EXPECT_EQ(ReadWholeFile(UserConfig()), "{\"projects\": ");
    ASSERT_EQ(Entries("LogCleanupTrustFailed").size(), 1u);
    EXPECT_EQ(Entries("LogCleanupTrustFailed")[0].Message, "Failed to remove worktree trust entry for agent agent-1");
}

}  // namespace
