// CliResolver against real files and a PATH of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/services/TempHome.hpp"
#include "velmorant-daemon/Services/Launchers/CliResolver.hpp"

namespace {

using Velmorant::Cli::Daemon::Services::CliResolver;
using Velmorant::Tests::SetEnv;
using Velmorant::Tests::TempFolder;
using Velmorant::Tests::UnsetEnv;
using Velmorant::Tests::WorkingDirectoryScope;
namespace fs = std::filesystem;

void MakeFile(const std::string& path, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs in the temporary folder so a match there would show the current folder being searched.
class CliResolverTest : public ::testing::Test {
protected:
    TempFolder root_;
    WorkingDirectoryScope inRoot_{root_.Path()};
};

TEST_F(CliResolverTest, ExecuteBitsOfAnAbsolutePathDecideWhateverTheUser) {
    struct Case {
        mode_t Mode;
        bool Expected;
    } cases[] = {{0644, false}, {0701, true}, {0001, true}, {0010, true}, {0000, false}};
    for (const auto& c : cases) {
        const std::string path = root_.Sub("tool-" + std::to_string(c.Mode));
        MakeFile(path, c.Mode);
        EXPECT_EQ(CliResolver::Exists(path), c.Expected) << std::oct << c.Mode;
        EXPECT_EQ(CliResolver::IsExecutable(path), c.Expected) << std::oct << c.Mode;
    }
    fs::create_directory(root_.Sub("folder"));
    ::chmod(root_.Sub("folder").c_str(), 0755);
    EXPECT_FALSE(CliResolver::Exists(root_.Sub("folder")));
    EXPECT_FALSE(CliResolver::Exists(root_.Sub("missing")));
}

TEST_F(CliResolverTest, ABareNameIsLookedUpOnlyInTheNonEmptyPathFolders) {
    MakeFile(root_.Sub("claude"), 0755);  // in the current folder: must not count
    MakeFile(root_.Sub("bin/claude"), 0755);
    SetEnv("PATH", "::" + root_.Sub("empty") + "::");
    EXPECT_FALSE(CliResolver::Exists("claude"));
    SetEnv("PATH", "::" + root_.Sub("bin") + ":");
    EXPECT_TRUE(CliResolver::Exists("claude"));
    EXPECT_EQ(CliResolver::Resolve("claude"), root_.Sub("bin/claude"));
}

TEST_F(CliResolverTest, ARelativeCommandWithASlashIsJoinedToThePathFoldersNeverTheCurrentFolder) {
    MakeFile(root_.Sub("bin/claude"), 0755);  // ./bin/claude relative to the current folder
    MakeFile(root_.Sub("tools/bin/claude"), 0755);
    SetEnv("PATH", root_.Sub("elsewhere"));
    EXPECT_FALSE(CliResolver::Exists("bin/claude"));
    SetEnv("PATH", root_.Sub("tools"));
    EXPECT_EQ(CliResolver::Resolve("bin/claude"), root_.Sub("tools/bin/claude"));
}

TEST_F(CliResolverTest, ARelativePathFolderResolvesToAnAbsolutePath) {
    MakeFile(root_.Sub("tools/claude"), 0755);
    SetEnv("PATH", "tools");
    EXPECT_EQ(CliResolver::Resolve("claude"), root_.Sub("tools/claude"));
}

TEST_F(CliResolverTest, BlankCommandsAndAMissingPathGiveFalse) {
    MakeFile(root_.Sub("bin/claude"), 0755);
    SetEnv("PATH", root_.Sub("bin"));
    for (const char* command : {"", " ", "\t\n"}) EXPECT_FALSE(CliResolver::Exists(command)) << command;
    EXPECT_FALSE(CliResolver::Exists(root_.Sub("bin")));  // a folder on PATH is no program
    SetEnv("PATH", "");
    EXPECT_FALSE(CliResolver::Exists("claude"));
    UnsetEnv("PATH");
    EXPECT_FALSE(CliResolver::Exists("claude"));
    EXPECT_TRUE(CliResolver::Exists(root_.Sub("bin/claude")));
}

}  // namespace
