// Atomic replacement of files: modes, temporary files, failures and planted links.
#include "platform/fs/AtomicFile.hpp"

#include "support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Fs {
namespace {

using Velmorant::Tests::Support::ReadWholeFile;
using Velmorant::Tests::Support::TempFolder;

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Restores the process umask when a test changed it.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(AtomicFile, ModeIsExactWhateverTheUmask) {
    struct Case {
        mode_t Umask;
        std::optional<mode_t> Mode;
        mode_t Expected;
    };
    const Case cases[] = {
        {0, 0600, 0600},    {0, 0644, 0644},           {077, 0644, 0644},         {022, 0600, 0600},
        {0777, 0640, 0640}, {022, std::nullopt, 0644}, {077, std::nullopt, 0600},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        UmaskScope scope(c.Umask);
        const auto target = folder.Path() / "tokens.json";
        WriteFileAtomically(target, "secret", {.Mode = c.Mode});
        EXPECT_EQ(ModeOf(target), c.Expected) << "umask " << std::oct << c.Umask;
        EXPECT_EQ(ReadWholeFile(target), "secret");
    }
}

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const auto target = folder.Path() / "config.json";
    WriteFileAtomically(target, "first");
    WriteFileAtomically(target, "second, longer than the first");
    EXPECT_EQ(ReadWholeFile(target), "second, longer than the first");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"config.json"});

    WriteFileAtomically(target, "", {.TemporaryPath = folder.Path() / "config.json.tmp"});
    EXPECT_EQ(ReadWholeFile(target), "");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, DefaultTemporaryNameCarriesProcessIdAndRandomDigits) {
    const auto temp = UniqueTemporaryPathFor("/x/.claude.json").string();
    const std::string prefix = "/x/.claude.json.tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(temp.rfind(prefix, 0), 0u) << temp;
    const auto digits = temp.substr(prefix.size());
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
    EXPECT_NE(UniqueTemporaryPathFor("/x/a"), UniqueTemporaryPathFor("/x/a"));
}

TEST(AtomicFile, FailedRenameRemovesTemporaryFileAndKeepsTarget) {
    TempFolder folder;
    // A non-empty folder in the target's place makes the rename fail after everything was written.
    const auto target = folder.Path() / "occupied";
    std::filesystem::create_directory(target);
    std::ofstream(target / "inside") << "x";
    for (const bool fixedName : {false, true}) {
        AtomicWriteOptions options;
        if (fixedName) options.TemporaryPath = folder.Path() / "occupied.tmp";
        EXPECT_THROW(WriteFileAtomically(target, "content", options), std::filesystem::filesystem_error);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"occupied"});
        EXPECT_TRUE(std::filesystem::is_directory(target));
    }
}

TEST(AtomicFile, MissingFolderIsAnErrorNamingThePath) {
    TempFolder folder;
    const auto target = folder.Path() / "missing" / "file.json";
    try {
        WriteFileAtomically(target, "x");
        FAIL() << "no error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(folder.Names().empty());
}

TEST(AtomicFile, StaleFixedTemporaryFileIsReplacedNotReused) {
    TempFolder folder;
    UmaskScope scope(0);
    const auto target = folder.Path() / "tokens.json";
    const auto temp = folder.Path() / "tokens.json.tmp";
    // A crashed earlier writer left a world-readable temporary file with old content.
    std::ofstream(temp) << "old content that is much longer than the new one";
    std::filesystem::permissions(temp, std::filesystem::perms(0666));

    WriteFileAtomically(target, "new", {.Mode = 0600, .TemporaryPath = temp});
    EXPECT_EQ(ReadWholeFile(target), "new");
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(AtomicFile, LinkPlantedAtTemporaryNameIsNotFollowed) {
    TempFolder folder;
    const auto victim = folder.Path() / "victim";
    std::ofstream(victim) << "untouched";
    const auto target = folder.Path() / "config.json";
    const auto temp = folder.Path() / "config.json.tmp";
    std::filesystem::create_symlink(victim, temp);

    WriteFileAtomically(target, "written", {.TemporaryPath = temp});
    EXPECT_EQ(ReadWholeFile(victim), "untouched");
    EXPECT_EQ(ReadWholeFile(target), "written");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"config.json", "victim"}));
}

}  // namespace
}  // namespace Platform::Fs
