// Home, user-profile and configuration folders against a real temporary HOME, each case with a
// user environment of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TempHome.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

using Velmorant::Cli::Core::PathHelpers;
using namespace Velmorant::Tests;

TEST(PathHelpers, HomeIsAnAbsoluteHomeVariableReadOnEveryCall) {
    TempFolder first;
    TempFolder second;
    const auto environment = EnvironmentAt(first.Path());
    const PathHelpers paths(environment);
    EXPECT_EQ(paths.HomeDirectory(), first.Path());
    environment->SetVariable("HOME", second.Path());
    EXPECT_EQ(paths.HomeDirectory(), second.Path());
}

TEST(PathHelpers, HomeUnsetOrEmptyFallsBackToThePasswordDatabase) {
    const std::string expected = OwnPasswordEntry()->pw_dir;
    ASSERT_EQ(access(expected.c_str(), R_OK), 0) << "the account's home must be readable here";
    const auto environment = EnvironmentAt("");
    environment->RemoveVariable("HOME");
    const PathHelpers paths(environment);
    EXPECT_EQ(paths.HomeDirectory(), expected);
    environment->SetVariable("HOME", "");
    EXPECT_EQ(paths.HomeDirectory(), expected);
}

TEST(PathHelpers, TheProcessSnapshotFallsBackToThePasswordDatabaseToo) {
    const std::string expected = OwnPasswordEntry()->pw_dir;
    const auto environment = Velmorant::Cli::Core::UserEnvironment::FromProcess();
    environment->RemoveVariable("HOME");
    EXPECT_EQ(PathHelpers(environment).HomeDirectory(), expected);
}

TEST(PathHelpers, RelativeHomeGivesTheUserProfileFolderOrEmptyWhenUnreadable) {
    TempFolder work;
    std::filesystem::create_directory(work.Sub("rel"));
    WorkingDirectoryScope inWork(work.Path());

    const auto environment = EnvironmentAt("rel");
    const PathHelpers paths(environment);
    EXPECT_EQ(paths.HomeDirectory(), "rel");
    EXPECT_EQ(paths.UserProfileDirectory(), "rel");
    environment->SetVariable("HOME", "missing");
    EXPECT_EQ(paths.HomeDirectory(), "");
    EXPECT_EQ(paths.UserProfileDirectory(), "");
    // Blanks are not absolute either; as a folder name that does not exist they read as nothing.
    environment->SetVariable("HOME", "   ");
    EXPECT_EQ(paths.HomeDirectory(), "");
}

TEST(PathHelpers, AbsoluteHomeIsUsedEvenWhenTheFolderIsMissing) {
    const PathHelpers paths(EnvironmentAt("/nonexistent/velmorant-home"));
    EXPECT_EQ(paths.HomeDirectory(), "/nonexistent/velmorant-home");
    // The user-profile folder checks that it can read the folder; the home folder does not.
    EXPECT_EQ(paths.UserProfileDirectory(), "");
}

TEST(PathHelpers, ConfigDirectoryDefaultsUnderHome) {
    TempFolder home;
    EXPECT_EQ(PathHelpers(EnvironmentAt(home.Path())).ConfigDirectory(), home.Sub(".config/velmorant"));
}

TEST(PathHelpers, ConfigDirectoryTakesTheVariableEvenWhenEmpty) {
    TempFolder home;
    const auto environment = EnvironmentAt(home.Path());
    environment->SetVariable("VELMORANT_CONFIG_DIR", "");
    EXPECT_EQ(PathHelpers(environment).ConfigDirectory(), "");
}

TEST(PathHelpers, ConfigDirectoryTakesTheVariableAsItIs) {
    TempFolder config;
    const auto environment = EnvironmentAt(config.Path());
    environment->SetVariable("VELMORANT_CONFIG_DIR", config.Sub("custom/"));
    EXPECT_EQ(PathHelpers(environment).ConfigDirectory(), config.Sub("custom/"));
}

TEST(PathHelpers, ConfigDirectoryIsFixedWhenTheObjectIsMade) {
    TempFolder home;
    TempFolder other;
    const auto environment = EnvironmentAt(home.Path());
    const PathHelpers paths(environment);
    EXPECT_EQ(paths.HomeDirectory(), home.Path());
    environment->SetVariable("HOME", other.Path());
    environment->SetVariable("VELMORANT_CONFIG_DIR", other.Path());
    EXPECT_EQ(paths.ConfigDirectory(), home.Sub(".config/velmorant"));
    EXPECT_EQ(paths.HomeDirectory(), other.Path());
}

TEST(PathHelpers, CombineJoinsWithOneSeparator) {
    struct Case {
        const char* first;
        const char* second;
        const char* joined;
    };
    const Case cases[] = {
        {"/home/ann", ".config", "/home/ann/.config"},
        {"/home/ann/", ".config", "/home/ann/.config"},
        {"", ".config", ".config"},
        {"/home/ann", "", "/home/ann"},
        {"/home/ann", "/etc", "/etc"},
        {"rel", "x", "rel/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathHelpers::Combine(c.first, c.second), c.joined) << c.first << " + " << c.second;
    }
}
