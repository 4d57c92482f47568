// The agents' file layer on real files: modes, links, a second writer between read and rename,
// files that are not files, and the JSON form the agents' files are written in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/services/TempHome.hpp"
#include "platform/json/JsonException.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"
#include "velmorant-daemon/Services/Launchers/AgentJsonFile.hpp"

namespace {

using Platform::Json::JsonNode;
using Velmorant::Cli::Daemon::Services::AgentConfigFile;
using Velmorant::Cli::Daemon::Services::AgentJsonFile;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::TempFolder;
using Velmorant::Tests::WriteWholeFile;
namespace fs = std::filesystem;

std::optional<std::string> Append(const std::optional<std::string>& current, const std::string& suffix) {
    return current.value_or("") + suffix;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AgentConfigFile, AReplacedFileKeepsItsModeAndLeavesNoTemporaryFile) {
    TempFolder home;
    const fs::path file = home.Sub(".claude.json");
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
        WriteWholeFile(file, "a");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(AgentConfigFile::Update(file, [](const auto& text) { return Append(text, "b"); }));
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, mode) << std::oct << mode;
        EXPECT_EQ(ReadWholeFile(file), "ab");
        EXPECT_EQ(Names(home.Path()), std::vector<std::string>{".claude.json"});
    }
}

TEST(AgentConfigFile, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
    TempFolder home;
    WriteWholeFile(home.Sub("dotfiles/claude.json"), "a");
    ::chmod(home.Sub("dotfiles/claude.json").c_str(), 0600);
    fs::create_symlink("dotfiles/claude.json", home.Sub(".claude.json"));
    fs::create_symlink(home.Sub(".claude.json"), home.Sub("second-link.json"));  // a chain of two

    ASSERT_TRUE(
        AgentConfigFile::Update(home.Sub("second-link.json"), [](const auto& text) { return Append(text, "b"); }));

    EXPECT_TRUE(fs::is_symlink(home.Sub(".claude.json")));
    EXPECT_TRUE(fs::is_symlink(home.Sub("second-link.json")));
    EXPECT_EQ(ReadWholeFile(home.Sub("dotfiles/claude.json")), "ab");
    EXPECT_EQ(fs::status(home.Sub("dotfiles/claude.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Names(home.Sub("dotfiles")), std::vector<std::string>{"claude.json"});
}

TEST(AgentConfigFile, AChangeByASecondWriterBetweenReadAndRenameIsKept) {
    TempFolder home;
    const fs::path file = home.Sub("config");
    WriteWholeFile(file, "start;");
    int calls = 0;
    const bool written = AgentConfigFile::Update(file, [&](const std::optional<std::string>& text) {
        if (++calls == 1) WriteWholeFile(file, *text + "agent;");  // lands after our read, before our rename
        return Append(text, "ours;");
    });
    EXPECT_TRUE(written);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ReadWholeFile(file), "start;agent;ours;");
}

TEST(AgentConfigFile, AFileThatNeverStopsChangingIsLeftToTheOtherWriter) {
    TempFolder home;
    const fs::path file = home.Sub("config");
    WriteWholeFile(file, "");
    int calls = 0;
    EXPECT_THROW(AgentConfigFile::Update(file,
                                         [&](const std::optional<std::string>& text) {
                                             WriteWholeFile(file, *text + std::to_string(++calls) + ";");
                                             return Append(text, "ours;");
                                         }),
                 AgentConfigFile::ContendedError);
    EXPECT_EQ(calls, AgentConfigFile::MaxUpdateAttempts);
    EXPECT_EQ(ReadWholeFile(file).find("ours"), std::string::npos);
    EXPECT_EQ(Names(home.Path()), std::vector<std::string>{"config"});
}

TEST(AgentConfigFile, AMissingFileIsCreatedWithItsFolderOnlyWhenThereIsSomethingToWrite) {
    TempFolder home;
    EXPECT_FALSE(AgentConfigFile::Update(home.Sub(".codex/config.toml"), [](const auto&) { return std::nullopt; }));
    EXPECT_FALSE(fs::exists(home.Sub(".codex")));
    EXPECT_TRUE(AgentConfigFile::Update(home.Sub(".codex/config.toml"), [](const auto& text) {
        EXPECT_FALSE(text.has_value());
        return std::optional<std::string>("x");
    }));
    EXPECT_EQ(ReadWholeFile(home.Sub(".codex/config.toml")), "x");
}

TEST(AgentConfigFile, ReadsDropAByteOrderMarkAndRefuseWhatIsNotAPlainFile) {
    TempFolder home;
    WriteWholeFile(home.Sub("bom.json"), "\xEF\xBB\xBF{}");
    EXPECT_EQ(AgentConfigFile::ReadText(home.Sub("bom.json")), "{}");
    EXPECT_EQ(AgentConfigFile::ReadText(home.Sub("missing.json")), std::nullopt);

    ASSERT_EQ(::mkfifo(home.Sub("pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", home.Sub("endless"));
    fs::create_directories(home.Sub("folder"));
    for (const char* name : {"pipe", "endless", "folder"}) {
        EXPECT_THROW(AgentConfigFile::ReadText(home.Sub(name)), AgentConfigFile::ReadError) << name;
        EXPECT_THROW(
            AgentConfigFile::Update(home.Sub(name), [](const auto&) { return std::optional<std::string>("x"); }),
            AgentConfigFile::ReadError)
            << name;
    }
}

TEST(AgentConfigFile, InAWorktreeALinkReadsAsNoFileAndAWriteReplacesTheLinkNotItsTarget) {
    TempFolder root;
    WriteWholeFile(root.Sub("outside/profile"), "export A=1\n");
    WriteWholeFile(root.Sub("worktree/kept.json"), "old");
    ASSERT_EQ(::chmod(root.Sub("worktree/kept.json").c_str(), 0600), 0);
    fs::create_symlink(root.Sub("outside/profile"), root.Sub("worktree/.mcp.json"));
    fs::create_directory_symlink(root.Sub("outside"), root.Sub("worktree/.claude"));
    const auto worktree = Platform::Fs::DirectoryHandle::Open(root.Sub("worktree"));

    EXPECT_EQ(AgentConfigFile::ReadText(worktree, ".mcp.json"), std::nullopt);
    EXPECT_EQ(AgentConfigFile::ReadText(worktree, ".claude/profile"), std::nullopt);
    AgentConfigFile::Replace(worktree, ".mcp.json", "{}");
    AgentConfigFile::Replace(worktree, "kept.json", "new");
    AgentConfigFile::MakeFolder(worktree, ".claude");
    AgentConfigFile::Replace(worktree, ".claude/settings.local.json", "{}");

    EXPECT_EQ(ReadWholeFile(root.Sub("outside/profile")), "export A=1\n");
    EXPECT_EQ(Names(root.Sub("outside")), std::vector<std::string>{"profile"});
    EXPECT_FALSE(fs::is_symlink(root.Sub("worktree/.mcp.json")));
    EXPECT_EQ(ReadWholeFile(root.Sub("worktree/.mcp.json")), "{}");
    EXPECT_EQ(fs::status(root.Sub("worktree/kept.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadWholeFile(root.Sub("worktree/kept.json")), "new");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.Sub("worktree/.claude"))));
    EXPECT_EQ(Names(root.Sub("worktree/.claude")), std::vector<std::string>{"settings.local.json"});
}

TEST(AgentJsonFile, RendersTwoSpaceJsonInDocumentOrderWithNumbersAndTextAsTheyWere) {
    const std::string source = R"({"z":1.50,"a":{"list":[1e5,-0],"empty":{},"none":[]},"text":"é \"q\" \\ \u0001"})";
    EXPECT_EQ(AgentJsonFile::Render(AgentJsonFile::Parse(source)),
              "{\n"
              "  \"z\": 1.50,\n"
              "  \"a\": {\n"
              "    \"list\": [\n"
              "      1e5,\n"
              "      -0\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"none\": []\n"
              "  },\n"
              "  \"text\": \"é \\\"q\\\" \\\\ \\u0001\"\n"
              "}");
}

TEST(AgentJsonFile, UpdateRaisesOrStartsAfreshOnAMalformedFileAsAsked) {
    TempFolder home;
    const auto setFlag = [](JsonNode& document) {
        document.Set("flag", true);
        return true;
    };
    for (const std::string bad : {"{not json", "[1,2]", "\"text\"", "{\"a\":1} trailing"}) {
        WriteWholeFile(home.Sub("user.json"), bad);
        EXPECT_ANY_THROW(AgentJsonFile::Update(home.Sub("user.json"), AgentJsonFile::Malformed::Raise, setFlag)) << bad;
        EXPECT_EQ(ReadWholeFile(home.Sub("user.json")), bad);

        EXPECT_TRUE(AgentJsonFile::Update(home.Sub("user.json"), AgentJsonFile::Malformed::StartEmpty, setFlag));
        EXPECT_EQ(ReadWholeFile(home.Sub("user.json")), "{\n  \"flag\": true\n}");
    }
    EXPECT_EQ(AgentJsonFile::LoadObject(home.Sub("missing.json")), JsonNode::MakeObject());
}

}  // namespace
