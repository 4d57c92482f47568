// A folder handle on real folders with real links planted in them, once through the kernel's
// openat2 and once component by component: both refuse the same names the same way.
#include "platform/fs/DirectoryHandle.hpp"

#include "support/TempFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform::Fs {
namespace {

namespace fs = std::filesystem;
using Velmorant::Tests::Support::ReadWholeFile;
using Velmorant::Tests::Support::TempFolder;
using Velmorant::Tests::Support::WriteWholeFile;

// <temp>/root is the handle's folder, <temp>/outside what its links aim at.
class DirectoryHandleTest : public ::testing::TestWithParam<DirectoryHandle::Resolution> {
protected:
    void SetUp() override {
        root_ = temp_.Path() / "root";
        outside_ = temp_.Path() / "outside";
        WriteWholeFile(root_ / "real/file", "inside");
        WriteWholeFile(outside_ / "secret", "outside");
        fs::create_symlink(outside_ / "secret", root_ / "absolute");
        fs::create_symlink("../outside/secret", root_ / "relative");
        fs::create_symlink("real/file", root_ / "inner");  // stays inside, and is still a link
        fs::create_directory_symlink("real", root_ / "folder-link");
        fs::create_directory_symlink(outside_, root_ / "outside-link");
        fs::create_symlink(outside_ / "created", root_ / "dangling");
    }

    DirectoryHandle Handle() const { return DirectoryHandle::Open(root_, GetParam()); }

    // The errno of OpenBeneath, 0 when it opened.
    int OpenError(const DirectoryHandle& handle, const fs::path& name, int flags, mode_t mode = 0) const {
        const int fd = handle.OpenBeneath(name, flags, mode);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }

    TempFolder temp_;
    fs::path root_;
    fs::path outside_;
};

TEST_P(DirectoryHandleTest, OpensOnlyNamesBeneathTheFolderAndNeverThroughALink) {
    const DirectoryHandle handle = Handle();
    struct Case {
        const char* Name;
        int Flags;
        int Expected;
    } cases[] = {
        {"real/file", O_RDONLY, 0},
        {"./real//file", O_RDONLY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"real", O_PATH | O_DIRECTORY, 0},
        {"absolute", O_RDONLY, ELOOP},
        {"relative", O_RDONLY, ELOOP},
        {"inner", O_RDONLY, ELOOP},
        {"inner", O_PATH, ELOOP},
        {"inner", O_PATH | O_NOFOLLOW, ELOOP},
        {"folder-link", O_RDONLY | O_DIRECTORY, ELOOP},
        {"folder-link/file", O_RDONLY, ELOOP},
        {"outside-link/secret", O_WRONLY | O_TRUNC, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, ELOOP},
        {"../outside/secret", O_RDONLY, EXDEV},
        {"real/../real/file", O_RDONLY, EXDEV},
        {"/etc/hostname", O_RDONLY, EXDEV},
        {"missing", O_RDONLY, ENOENT},
        {"real/file/below", O_RDONLY, ENOTDIR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenError(handle, c.Name, c.Flags, 0644), c.Expected)
            << c.Name << ": " << std::strerror(OpenError(handle, c.Name, c.Flags, 0644));
    }
    EXPECT_EQ(ReadWholeFile(outside_ / "secret"), "outside");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / "created")));
}

TEST_P(DirectoryHandleTest, ReplacingANameReplacesALinkThereAndNeverWhatItPointsAt) {
    const DirectoryHandle handle = Handle();
    for (const char* name : {"absolute", "relative", "dangling", "inner"}) {
        EXPECT_TRUE(handle.ReplaceFile(name, std::string("new ") + name)) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / name))) << name;
        EXPECT_EQ(ReadWholeFile(root_ / name), std::string("new ") + name);
    }
    // A link above the name is not a folder to write in.
    for (const char* name : {"folder-link/file", "outside-link/secret"}) {
        try {
            handle.ReplaceFile(name, "x");
            ADD_FAILURE() << name;
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << name;
        }
    }
    EXPECT_EQ(ReadWholeFile(outside_ / "secret"), "outside");
    EXPECT_EQ(ReadWholeFile(root_ / "real/file"), "inside");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / "created")));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_P(DirectoryHandleTest, CreatesFoldersBeneathAndStopsAtALinkOrAFile) {
    const DirectoryHandle handle = Handle();
    handle.CreateDirectories("a/b/c");
    handle.CreateDirectories("a/b");  // existing ones are kept
    EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));

    const struct {
        const char* Name;
        std::errc Expected;
    } cases[] = {
        {"folder-link/sub", std::errc::too_many_symbolic_link_levels},
        {"outside-link", std::errc::too_many_symbolic_link_levels},
        {"dangling/sub", std::errc::too_many_symbolic_link_levels},
        {"real/file/sub", std::errc::not_a_directory},
        {"../outside/sub", std::errc::cross_device_link},
    };
    for (const auto& c : cases) {
        try {
            handle.CreateDirectories(c.Name);
            ADD_FAILURE() << c.Name;
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.Expected) << c.Name << ": " << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "real/sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_P(DirectoryHandleTest, ReadsOnlyRegularFilesWithinTheirBound) {
    const DirectoryHandle handle = Handle();
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(handle.TryReadFile("real/file", 64), "inside");
    EXPECT_EQ(handle.TryReadFile("missing", 64), std::nullopt);
    const struct {
        const char* Name;
        std::size_t Limit;
        std::errc Expected;
    } cases[] = {
        {"pipe", 64, std::errc::invalid_argument},  // opened without blocking, then refused
        {"real", 64, std::errc::is_a_directory},
        {"real/file", 3, std::errc::file_too_large},
        {"absolute", 64, std::errc::too_many_symbolic_link_levels},
        {"folder-link/file", 64, std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        try {
            handle.TryReadFile(c.Name, c.Limit);
            ADD_FAILURE() << c.Name;
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.Expected) << c.Name << ": " << error.what();
        }
    }
}

TEST_P(DirectoryHandleTest, RemovesALinkButNeverWhatItPointsAtNorARealFile) {
    const DirectoryHandle handle = Handle();
    EXPECT_TRUE(handle.RemoveLink("outside-link"));
    EXPECT_TRUE(handle.RemoveLink("dangling"));
    EXPECT_FALSE(handle.RemoveLink("real/file"));
    EXPECT_FALSE(handle.RemoveLink("missing"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outside-link")));
    EXPECT_TRUE(fs::exists(outside_ / "secret"));
    EXPECT_TRUE(fs::exists(root_ / "real/file"));
    EXPECT_FALSE(handle.TryStatus("dangling").has_value());
    EXPECT_TRUE(S_ISLNK(handle.TryStatus("absolute")->st_mode));
}

TEST_P(DirectoryHandleTest, TheFolderIsHeldNotItsPath) {
    const DirectoryHandle handle = Handle();
    const DirectoryHandle inner = handle.OpenDirectory("real");
    EXPECT_EQ(inner.Path(), root_ / "real");
    // The folder moves away and a link to the outside takes its path: writes still land in it.
    fs::rename(root_, temp_.Path() / "moved");
    fs::create_directory_symlink(outside_, root_);
    handle.ReplaceFile("written", "x");
    inner.ReplaceFile("written", "y");
    EXPECT_EQ(ReadWholeFile(temp_.Path() / "moved/written"), "x");
    EXPECT_EQ(ReadWholeFile(temp_.Path() / "moved/real/written"), "y");
    EXPECT_FALSE(fs::exists(outside_ / "written"));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, DirectoryHandleTest,
                         ::testing::Values(DirectoryHandle::Resolution::Kernel,
                                           DirectoryHandle::Resolution::PerComponent),
                         [](const auto& info) {
                             return info.param == DirectoryHandle::Resolution::Kernel ? "Kernel" : "PerComponent";
                         });

}  // namespace
}  // namespace Platform::Fs
