// The claude agent's folders and project folder names.
#include <gtest/gtest.h>

#include "TempHome.hpp"
#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"

using Velmorant::Cli::Core::ClaudePaths;
using Velmorant::Cli::Core::PathHelpers;
using namespace Velmorant::Tests;

TEST(ClaudePaths, FoldersAreFixedUnderTheHomeOfConstruction) {
    TempFolder home;
    TempFolder later;
    const auto environment = EnvironmentAt(home.Path());
    const ClaudePaths claude{PathHelpers(environment)};
    EXPECT_EQ(claude.ClaudeDir(), home.Sub(".claude"));
    environment->SetVariable("HOME", later.Path());
    EXPECT_EQ(claude.ProjectsDir(), home.Sub(".claude/projects"));
    EXPECT_EQ(claude.PlansDir(), home.Sub(".claude/plans"));
    EXPECT_EQ(claude.SettingsPath(), home.Sub(".claude/settings.json"));
}

TEST(ClaudePaths, FoldersAreNotMovedByTheConfigurationVariable) {
    TempFolder home;
    const auto environment = EnvironmentAt(home.Path());
    environment->SetVariable("VELMORANT_CONFIG_DIR", home.Sub("config"));
    EXPECT_EQ(ClaudePaths(PathHelpers(environment)).ClaudeDir(), home.Sub(".claude"));
}

TEST(ClaudePaths, PathToHashReplacesSlashDotAndColonOnly) {
    struct Case {
        const char* path;
        const char* hash;
    };
    const Case cases[] = {
        {"/home/ann/my.repo", "-home-ann-my-repo"},   {"/home/ann/repo/", "-home-ann-repo-"},
        {"relative/Repo Name", "relative-Repo Name"}, {"C:/work/x", "C--work-x"},
        {"/tmp/ünï.code", "-tmp-ünï-code"},           {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClaudePaths::PathToHash(c.path), c.hash) << c.path;
    }
}

TEST(ClaudePaths, ProjectDirJoinsTheProjectsFolderAndTheHash) {
    TempFolder home;
    const ClaudePaths claude{PathHelpers(EnvironmentAt(home.Path()))};
    EXPECT_EQ(claude.ProjectDir("/home/ann/my.repo"), home.Sub(".claude/projects/-home-ann-my-repo"));
}
