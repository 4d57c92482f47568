// The claude agent's folders and project folder names.
#include <gtest/gtest.h>

#include "TempHome.hpp"
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"

using Velmorant::Cli::Core::ClaudePaths;
using namespace Velmorant::Tests;

TEST(ClaudePaths, FoldersAreFixedUnderTheHomeOfFirstUse) {
    TempFolder home;
    TempFolder later;
    SetEnv("HOME", home.Path());
    EXPECT_EQ(ClaudePaths::ClaudeDir(), home.Sub(".claude"));
    SetEnv("HOME", later.Path());
    EXPECT_EQ(ClaudePaths::ProjectsDir(), home.Sub(".claude/projects"));
    EXPECT_EQ(ClaudePaths::PlansDir(), home.Sub(".claude/plans"));
    EXPECT_EQ(ClaudePaths::SettingsPath(), home.Sub(".claude/settings.json"));
}

TEST(ClaudePaths, FoldersAreNotMovedByTheConfigurationVariable) {
    TempFolder home;
    SetEnv("HOME", home.Path());
    SetEnv("VELMORANT_CONFIG_DIR", home.Sub("config"));
    EXPECT_EQ(ClaudePaths::ClaudeDir(), home.Sub(".claude"));
}

TEST(ClaudePaths, PathToHashReplacesSlashDotAndColonOnly) {
    struct Case {
        const char* path;
        const char* hash;
    };
    const Case cases[] = {
        {"/home/ann/my.repo", "-home-ann-my-repo"},
        {"/home/ann/repo/", "-home-ann-repo-"},
        {"relative/Repo Name", "relative-Repo Name"},
        {"C:/work/x", "C--work-x"},
        {"/tmp/ünï.code", "-tmp-ünï-code"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClaudePaths::PathToHash(c.path), c.hash) << c.path;
    }
}

TEST(ClaudePaths, ProjectDirJoinsTheProjectsFolderAndTheHash) {
    TempFolder home;
    SetEnv("HOME", home.Path());
    EXPECT_EQ(ClaudePaths::ProjectDir("/home/ann/my.repo"), home.Sub(".claude/projects/-home-ann-my-repo"));
}
