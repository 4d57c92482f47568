// CodexLauncher and CodexConfigWriter on a real worktree with a real temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LauncherTestSupport.hpp"
#include "velmorant-daemon/Services/Launchers/CodexConfigWriter.hpp"
#include "velmorant-daemon/Services/Launchers/CodexHooksNotInstalledException.hpp"
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"

namespace {

using Velmorant::Cli::Core::MakeList;
using Velmorant::Cli::Core::Text;
using Velmorant::Cli::Daemon::Services::CodexConfigWriter;
using Velmorant::Cli::Daemon::Services::CodexHooksNotInstalledException;
using Velmorant::Cli::Daemon::Services::CodexLauncher;
using Velmorant::Cli::Daemon::Services::LauncherContext;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::WriteWholeFile;
namespace fs = std::filesystem;

std::string Hooks(std::initializer_list<const char*> events) {
    std::string json = R"({"hooks":{)";
    bool first = true;
    for (const char* event : events) {
        if (!first) json += ",";
        first = false;
        json += std::string("\"") + event + R"(":[{"hooks":[{"type":"command","command":"velmorant codex-hook )" +
                event + "\"}]}]";
    }
    return json + "}}";
}

constexpr const char* AllEvents =
    R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook start"}]}],"Stop":[{"hooks":[{"command":"velmorant codex-hook stop"}]}],"PermissionRequest":[{"hooks":[{"command":"velmorant codex-hook permission"}]}]}})";

class CodexLauncherTest : public Velmorant::Tests::LauncherFixture {
protected:
    CodexLauncher Launcher() {
        return CodexLauncher(config_, Paths(), factory_.CreateLogger(CodexLauncher::LogCategory));
    }
    std::string ConfigToml() const { return home_.Sub(".codex/config.toml"); }
    std::string Entry(const std::string& worktree) const {
        return "[projects." + CodexConfigWriter::QuoteBasicString(worktree) + "]\ntrust_level = \"trusted\"\n";
    }
};

TEST_F(CodexLauncherTest, ArgumentLists) {
    CodexLauncher launcher = Launcher();
    LauncherContext context = Context({"/w t", "", "/s", false, std::nullopt});
    const std::vector<std::string> fixed{"--cd",      "/w t", "--sandbox", "workspace-write", "--ask-for-approval",
                                         "on-request"};
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        Text Model, Effort, Prompt;
        std::vector<std::string> Expected;
    } cases[] = {
        {"gpt-5", "max", "fix it",
         with({"-m", "gpt-5", "-c", "model_reasoning_effort=\"xhigh\"", "--no-alt-screen", "--", "fix it"})},
        {std::nullopt, std::nullopt, std::nullopt, with({"--no-alt-screen"})},
        {"", "", "", with({"--no-alt-screen"})},
        {std::nullopt, "AUTO", std::nullopt, with({"--no-alt-screen"})},
        {std::nullopt, "Auto", std::nullopt, with({"--no-alt-screen"})},
        {std::nullopt, "MAX", std::nullopt, with({"-c", "model_reasoning_effort=\"xhigh\"", "--no-alt-screen"})},
        {std::nullopt, "HiGh", std::nullopt, with({"-c", "model_reasoning_effort=\"HiGh\"", "--no-alt-screen"})},
        // Anything but a plain word could close the quotes and set other keys.
        {std::nullopt, "high\"\nsandbox_mode=\"danger-full-access", std::nullopt, with({"--no-alt-screen"})},
        {std::nullopt, "low medium", std::nullopt, with({"--no-alt-screen"})},
    };
    for (const auto& c : cases) {
        context.Model = c.Model;
        context.Effort = c.Effort;
        context.Prompt = c.Prompt;
        const auto args = launcher.BuildArgs(context);
        EXPECT_EQ(args.Args, c.Expected) << c.Effort.value_or("<none>");
        EXPECT_FALSE(args.McpConfigPath.has_value());
    }
    EXPECT_EQ(Entries("LogEffortRejected").size(), 2u);
    EXPECT_EQ(launcher.BuildArgs(context).Args.size(), 7u);
}

TEST_F(CodexLauncherTest, RefusesOnlyReviewsAndInItsOwnWords) {
    const CodexLauncher launcher = Launcher();
    EXPECT_EQ(launcher.RefusalFor(Velmorant::Cli::Core::LaunchKind::Default), std::nullopt);
    EXPECT_EQ(launcher.RefusalFor(Velmorant::Cli::Core::LaunchKind::Review),
              "PR review for Codex is not yet supported");
}

TEST_F(CodexLauncherTest, HooksAreLookedForInTheWorktreeThenInTheHome) {
    const auto worktree = MakeWorktree();
    struct Case {
        const char* Name;
        std::optional<std::string> WorktreeHooks, HomeHooks;
        bool Installed;
    } cases[] = {
        {"worktree complete", std::string(AllEvents), std::nullopt, true},
        {"home complete", std::nullopt, std::string(AllEvents), true},
        {"worktree lacks one, home complete", Hooks({"SessionStart", "Stop"}), std::string(AllEvents), true},
        {"both lack one", Hooks({"SessionStart", "Stop"}), Hooks({"Stop", "PermissionRequest"}), false},
        {"neither", std::nullopt, std::nullopt, false},
        {"not JSON", std::string("{\"hooks\":"), std::nullopt, false},
        {"wrong shape", std::string(R"({"hooks":{"SessionStart":[7]}})"), std::string("[]"), false},
        {"other command", std::string(R"({"hooks":{"SessionStart":[{"hooks":[{"command":"other"}]}]}})"), std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        fs::remove(worktree.Path + "/.codex/hooks.json");
        fs::remove(home_.Sub(".codex/hooks.json"));
        if (c.WorktreeHooks) WriteWholeFile(worktree.Path + "/.codex/hooks.json", *c.WorktreeHooks);
        if (c.HomeHooks) WriteWholeFile(home_.Sub(".codex/hooks.json"), *c.HomeHooks);
        if (c.Installed) {
            EXPECT_NO_THROW(Launcher().Prepare(Context(worktree))) << c.Name;
        } else {
            try {
                Launcher().Prepare(Context(worktree));
                ADD_FAILURE() << c.Name;
            } catch (const CodexHooksNotInstalledException& error) {
                EXPECT_STREQ(error.what(),
                             "Codex hooks not installed. Run `velmorant plugin install --codex` (user scope) or "
                             "`velmorant plugin install --codex --project` (project scope) and try again.");
            }
        }
    }
}

TEST_F(CodexLauncherTest, AnUncommittedHooksFileOfTheSourceCountsThroughTheOverlay) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(source_ + "/.codex/hooks.json", AllEvents);
    LauncherContext context = Context(worktree);
    context.Tools = MakeList<Text>({"a", "b", "c"});
    Launcher().Prepare(context);
    EXPECT_EQ(ReadWholeFile(worktree.Path + "/.codex/hooks.json"), AllEvents);
    ASSERT_EQ(Entries("LogToolsIgnoredForCodex").size(), 1u);
    EXPECT_EQ(Entries("LogToolsIgnoredForCodex")[0].Level, Platform::Log::LogLevel::Debug);
    EXPECT_EQ(Entries("LogToolsIgnoredForCodex")[0].Message,
              "Tools array of length 3 ignored for vendor=codex (no allowlist concept) — agent agent-1");
    EXPECT_EQ(ReadWholeFile(ConfigToml()), Entry(worktree.Path));
}

TEST_F(CodexLauncherTest, TrustAppendsOneTableAndKeepsTheUsersTextByteForByte) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(home_.Sub(".codex/hooks.json"), AllEvents);
    const std::string cases[] = {
        "# my settings\nmodel = \"gpt-5\"   # the default\n\n[projects.\"/other\"]\ntrust_level = \"trusted\" # mine\n",
        "model = 'gpt-5'\n[profiles.fast]\nmodel_reasoning_effort = \"low\"",  // no final line feed
        "",
        "# only a comment",
        "[[mcp_servers]]\nname = \"a\"\n",
    };
    for (const auto& original : cases) {
        WriteWholeFile(ConfigToml(), original);
        ASSERT_EQ(::chmod(ConfigToml().c_str(), 0600), 0);
        Launcher().Prepare(Context(worktree));
        const std::string text = ReadWholeFile(ConfigToml());
        ASSERT_TRUE(text.starts_with(original)) << text;
        std::string separator = original.empty() ? "" : (original.back() == '\n' ? "\n" : "\n\n");
        EXPECT_EQ(text.substr(original.size()), separator + Entry(worktree.Path)) << original;
        EXPECT_EQ(fs::status(ConfigToml()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        const auto before = fs::last_write_time(ConfigToml());
        Launcher().Prepare(Context(worktree));  // trusted already: not written again
        EXPECT_EQ(fs::last_write_time(ConfigToml()), before);
    }
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(CodexLauncherTest, PathsThatNeedEscapingGetABasicStringKeyThatReadsBack) {
    for (const std::string& path :
         {std::string("/w/with \"quotes\" and \\ back"), std::string("/w/tab\there"), std::string("/w/dé\x7f")}) {
        const auto text = CodexConfigWriter::TrustedText(std::nullopt, path);
        ASSERT_TRUE(text.has_value());
        const toml::table document = toml::parse(*text);
        EXPECT_EQ(document["projects"][path]["trust_level"].value<std::string>(), "trusted") << *text;
    }
}

TEST_F(CodexLauncherTest, TablesTheAppendCannotExtendAreRenderedWithEveryValueKept) {
    const std::string worktree = "/repo/.tessarine/worktrees/agent-1";
    struct Case {
        const char* Name;
        std::string Original;
    } cases[] = {
        {"inline projects", "projects = { \"/a\" = { trust_level = \"trusted\" } }\nmodel = \"m\"\n"},
        {"entry without trust", "[projects.\"" + worktree + "\"]\nnote = 1\n"},
        {"entry untrusted", "[projects.\"" + worktree + "\"]\ntrust_level = \"untrusted\"\n"},
        {"projects not a table", "projects = 3\nmodel = \"m\"\n"},
    };
    for (const auto& c : cases) {
        const auto text = CodexConfigWriter::TrustedText(c.Original, worktree);
        ASSERT_TRUE(text.has_value()) << c.Name;
        const toml::table document = toml::parse(*text);
        EXPECT_EQ(document["projects"][worktree]["trust_level"].value<std::string>(), "trusted") << c.Name;
        const toml::table original = toml::parse(c.Original);
        if (original["model"]) {
            EXPECT_EQ(document["model"].value<std::string>(), "m") << c.Name;
        }
        if (original["projects"]["/a"]) {
            EXPECT_EQ(document["projects"]["/a"]["trust_level"].value<std::string>(), "trusted");
        }
        if (original["projects"][worktree]["note"]) {
            EXPECT_EQ(document["projects"][worktree]["note"].value<int>(), 1);
        }
    }
}

TEST_F(CodexLauncherTest, AConfigThatCannotBeParsedIsLeftUntouchedAndTheLaunchGoesOn) {
    const auto worktree = MakeWorktree();
    WriteWholeFile(home_.Sub(".codex/hooks.json"), AllEvents);
    const std::string broken = "model = \n[projects\n";
    WriteWholeFile(ConfigToml(), broken);
    EXPECT_NO_THROW(Launcher().Prepare(Context(worktree)));
    EXPECT_EQ(ReadWholeFile(ConfigToml()), broken);
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Message, "Failed to parse " + ConfigToml() + "; aborting pre-trust");
    EXPECT_EQ(warnings[0].Category, CodexLauncher::LogCategory);
    EXPECT_FALSE(warnings[0].Error.empty());
}

}  // namespace
