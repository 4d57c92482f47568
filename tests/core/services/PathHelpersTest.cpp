// Home, user-profile and configuration folders against a real temporary HOME. Every case runs in
// its own process (ctest), so the configuration folder is fixed by that case alone.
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
    SetEnv("HOME", first.Path());
    EXPECT_EQ(PathHelpers::HomeDirectory(), first.Path());
    SetEnv("HOME", second.Path());
    EXPECT_EQ(PathHelpers::HomeDirectory(), second.Path());
}

TEST(PathHelpers, HomeUnsetOrEmptyFallsBackToThePasswordDatabase) {
    const std::string expected = OwnPasswordEntry()->pw_dir;
    ASSERT_EQ(access(expected.c_str(), R_OK), 0) << "the account's home must be readable here";
    UnsetEnv("HOME");
    EXPECT_EQ(PathHelpers::HomeDirectory(), expected);
    SetEnv("HOME", "");
    EXPECT_EQ(PathHelpers::HomeDirectory(), expected);
}

TEST(PathHelpers, RelativeHomeGivesTheUserProfileFolderOrEmptyWhenUnreadable) {
    TempFolder work;
    std::filesystem::create_directory(work.Sub("rel"));
    WorkingDirectoryScope inWork(work.Path());

    SetEnv("HOME", "rel");
    EXPECT_EQ(PathHelpers::HomeDirectory(), "rel");
    EXPECT_EQ(PathHelpers::UserProfileDirectory(), "rel");
    SetEnv("HOME", "missing");
    EXPECT_EQ(PathHelpers::HomeDirectory(), "");
    EXPECT_EQ(PathHelpers::UserProfileDirectory(), "");
    // Blanks are not absolute either; as a folder name that does not exist they read as nothing.
    SetEnv("HOME", "   ");
    EXPECT_EQ(PathHelpers::HomeDirectory(), "");
}

TEST(PathHelpers, AbsoluteHomeIsUsedEvenWhenTheFolderIsMissing) {
    SetEnv("HOME", "/nonexistent/velmorant-home");
    EXPECT_EQ(PathHelpers::HomeDirectory(), "/nonexistent/velmorant-home");
    // The user-profile folder checks that it can read the folder; the home folder does not.
    EXPECT_EQ(PathHelpers::UserProfileDirectory(), "");
}

TEST(PathHelpers, ConfigDirectoryDefaultsUnderHome) {
    TempFolder home;
    SetEnv("HOME", home.Path());
    UnsetEnv("VELMORANT_CONFIG_DIR");
    EXPECT_EQ(PathHelpers::ConfigDirectory(), home.Sub(".config/velmorant"));
}

TEST(PathHelpers, ConfigDirectoryTakesTheVariableEvenWhenEmpty) {
    TempFolder home;
    SetEnv("HOME", home.Path());
    SetEnv("VELMORANT_CONFIG_DIR", "");
    EXPECT_EQ(PathHelpers::ConfigDirectory(), "");
}

TEST(PathHelpers, ConfigDirectoryTakesTheVariableAsItIs) {
    TempFolder config;
    SetEnv("VELMORANT_CONFIG_DIR", config.Sub("custom/"));
    EXPECT_EQ(PathHelpers::ConfigDirectory(), config.Sub("custom/"));
}

TEST(PathHelpers, ConfigDirectoryIsFixedAtTheFirstUseOfTheClass) {
    TempFolder home;
    TempFolder other;
    SetEnv("HOME", home.Path());
    UnsetEnv("VELMORANT_CONFIG_DIR");
    // Reading the home folder is a use of the class: the configuration folder is fixed from here on.
    EXPECT_EQ(PathHelpers::HomeDirectory(), home.Path());
    SetEnv("HOME", other.Path());
    SetEnv("VELMORANT_CONFIG_DIR", other.Path());
    EXPECT_EQ(PathHelpers::ConfigDirectory(), home.Sub(".config/velmorant"));
    EXPECT_EQ(PathHelpers::HomeDirectory(), other.Path());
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
