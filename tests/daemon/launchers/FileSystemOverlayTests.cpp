// FileSystemOverlay on real folder trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/services/TempHome.hpp"
#include "velmorant-daemon/Services/Launchers/FileSystemOverlay.hpp"

namespace {

using Velmorant::Cli::Daemon::Services::FileSystemOverlay;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::TempFolder;
using Velmorant::Tests::WriteWholeFile;
namespace fs = std::filesystem;

TEST(FileSystemOverlay, AddsMissingFilesAtEveryDepthAndKeepsTheTargetsOwn) {
    TempFolder root;
    const fs::path source = root.Sub("source"), target = root.Sub("target");
    WriteWholeFile(source / "settings.json", "source");
    WriteWholeFile(source / ".hidden", "hidden");
    WriteWholeFile(source / "commands/review.md", "source review");
    WriteWholeFile(source / "commands/deep/plan.md", "plan");
    WriteWholeFile(target / "settings.json", "target");
    WriteWholeFile(target / "commands/review.md", "target review");

    FileSystemOverlay::OverlayDirectory(source, target);

    EXPECT_EQ(ReadWholeFile(target / "settings.json"), "target");
    EXPECT_EQ(ReadWholeFile(target / "commands/review.md"), "target review");
    EXPECT_EQ(ReadWholeFile(target / ".hidden"), "hidden");
    EXPECT_EQ(ReadWholeFile(target / "commands/deep/plan.md"), "plan");
}

TEST(FileSystemOverlay, CreatesTheTargetForAnEmptySourceAndKeepsFileModes) {
    TempFolder root;
    fs::create_directories(root.Sub("empty"));
    FileSystemOverlay::OverlayDirectory(root.Sub("empty"), root.Sub("a/b/target"));
    EXPECT_TRUE(fs::is_directory(root.Sub("a/b/target")));

    WriteWholeFile(root.Sub("source/hook.sh"), "#!/bin/sh\n");
    ::chmod(root.Sub("source/hook.sh").c_str(), 0755);
    FileSystemOverlay::OverlayDirectory(root.Sub("source"), root.Sub("target"));
    EXPECT_EQ(fs::status(root.Sub("target/hook.sh")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(FileSystemOverlay, LinksPipesAndDevicesInTheSourceAreNotCopied) {
    TempFolder root;
    const fs::path source = root.Sub("source"), target = root.Sub("target");
    WriteWholeFile(root.Sub("outside/secret"), "secret");
    WriteWholeFile(source / "real", "real");
    fs::create_symlink(root.Sub("outside/secret"), source / "file-link");
    fs::create_directory_symlink(root.Sub("outside"), source / "folder-link");
    fs::create_symlink("/dev/null", source / "device-link");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    // The null device's own numbers: were it opened and copied, an empty file would appear.
    const bool hasDevice = ::mknod((source / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    FileSystemOverlay::OverlayDirectory(source, target);  // a pipe opened for copying would block here

    EXPECT_TRUE(fs::exists(target / "real"));
    for (const char* name : {"file-link", "folder-link", "device-link", "pipe", "device"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / name))) << name;
    }
    if (!hasDevice) GTEST_SKIP() << "no device node in the source: making one needs CAP_MKNOD";
}

TEST(FileSystemOverlay, NeverWritesThroughALinkInTheTarget) {
    TempFolder root;
    const fs::path source = root.Sub("source"), target = root.Sub("target");
    WriteWholeFile(source / "settings.json", "from source");
    WriteWholeFile(source / "commands/a.md", "a");
    fs::create_directories(target);
    fs::create_symlink(root.Sub("outside/planted.json"), target / "settings.json");  // dangling
    fs::create_directories(root.Sub("outside/commands"));
    fs::create_directory_symlink(root.Sub("outside/commands"), target / "commands");

    EXPECT_THROW(FileSystemOverlay::OverlayDirectory(source, target), fs::filesystem_error);

    EXPECT_FALSE(fs::exists(root.Sub("outside/planted.json")));
    EXPECT_FALSE(fs::exists(root.Sub("outside/commands/a.md")));
}

TEST(FileSystemOverlay, AFolderWhereTheSourceHasAFileRaises) {
    TempFolder root;
    WriteWholeFile(root.Sub("source/settings.json"), "x");
    fs::create_directories(root.Sub("target/settings.json"));
    EXPECT_THROW(FileSystemOverlay::OverlayDirectory(root.Sub("source"), root.Sub("target")), fs::filesystem_error);
}

}  // namespace
