// ReviewLaunchBuilder: the filled prompt and the tool-server file in a temporary folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Velmorant.Cli.Core/Commands/ReviewLaunchBuilder.hpp"
#include "support/Await.hpp"
#include "core/services/TempHome.hpp"
#include "platform/json/JsonNode.hpp"

namespace {

using Platform::Json::JsonNode;
using Velmorant::Cli::Core::Commands::ReviewLaunchBuilder;
using Velmorant::Tests::ReadWholeFile;
using Velmorant::Tests::SetEnv;
using Velmorant::Tests::TempFolder;
namespace fs = std::filesystem;

ReviewLaunchBuilder::ReviewLaunch BuildOnAPool(std::string url, std::string owner, std::string repo, int pr) {
    boost::asio::thread_pool pool(1);
    return Velmorant::Tests::Support::Await(ReviewLaunchBuilder::BuildAsync(url, owner, repo, pr), pool);
}

TEST(ReviewLaunchBuilder, WritesAPrivateToolServerFileAndFillsThePrompt) {
    TempFolder tmp;
    SetEnv("TMPDIR", tmp.Path());
    const auto launch = BuildOnAPool("https://tessarine.invalid", "acme", "widgets", 42);

    EXPECT_EQ(fs::path(launch.McpConfigPath).parent_path(), tmp.Path());
    const std::string name = fs::path(launch.McpConfigPath).filename();
    ASSERT_EQ(name.size(), std::string("velmorant-review-").size() + 32 + 5) << name;
    EXPECT_TRUE(name.starts_with("velmorant-review-") && name.ends_with(".json"));
    struct stat status {};
    ASSERT_EQ(::lstat(launch.McpConfigPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(ReadWholeFile(launch.McpConfigPath),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"velmorant-review\": {\n"
              "      \"command\": \"velmorant\",\n"
              "      \"args\": [\n"
              "        \"mcp\",\n"
              "        \"review\",\n"
              "        \"--owner\",\n"
              "        \"acme\",\n"
              "        \"--repo\",\n"
              "        \"widgets\",\n"
              "        \"--pr\",\n"
              "        \"42\"\n"
              "      ],\n"
              "      \"env\": {\n"
              "        \"VELMORANT_URL\": \"https://tessarine.invalid\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}");

    EXPECT_TRUE(launch.SystemPrompt.starts_with("You are helping a reviewer understand PR #42 in acme/widgets.\n"));
    // Every placeholder, also the repeated ones, is filled.
    EXPECT_EQ(launch.SystemPrompt.find('{'), std::string::npos);
    EXPECT_NE(launch.SystemPrompt.find("contributed to PR #42"), std::string::npos);
    EXPECT_NE(launch.SystemPrompt.find("local checkout of acme/widgets"), std::string::npos);
}

TEST(ReviewLaunchBuilder, OddNamesAndAnEmptyUrlReadBackUnchangedAndEveryCallWritesANewFile) {
    TempFolder tmp;
    SetEnv("TMPDIR", tmp.Path());
    const std::string owner = "a\"b\\c\n\xC3\xA9", repo = "{owner}</script>";
    const auto first = ReviewLaunchBuilder::Build("", owner, repo, -7);
    const auto second = ReviewLaunchBuilder::Build("", owner, repo, -7);
    EXPECT_NE(first.McpConfigPath, second.McpConfigPath);
    EXPECT_EQ(ReadWholeFile(first.McpConfigPath), ReadWholeFile(second.McpConfigPath));
    EXPECT_EQ(first.SystemPrompt, second.SystemPrompt);

    const JsonNode document = JsonNode::Parse(ReadWholeFile(first.McpConfigPath));
    const JsonNode& server = *document.Find("mcpServers")->Find("velmorant-review");
    const auto& args = server.Find("args")->AsArray();
    EXPECT_EQ(args[3].AsString(), owner);
    EXPECT_EQ(args[5].AsString(), repo);
    EXPECT_EQ(args[7].AsString(), "-7");
    EXPECT_EQ(server.Find("env")->Find("VELMORANT_URL")->AsString(), "");
    // A value holding a placeholder's text is inserted as it is, not filled again.
    EXPECT_NE(first.SystemPrompt.find("in " + owner + "/{owner}</script>."), std::string::npos);
}

TEST(ReviewLaunchBuilder, AFailedWriteReachesTheCaller) {
    TempFolder tmp;
    SetEnv("TMPDIR", tmp.Sub("missing-folder"));
    EXPECT_THROW(ReviewLaunchBuilder::Build("u", "o", "r", 1), fs::filesystem_error);
}

TEST(ReviewLaunchBuilder, TextFormNamesBothMembers) {
    std::ostringstream text;
    text << ReviewLaunchBuilder::ReviewLaunch{"/tmp/x.json", "prompt"};
    EXPECT_EQ(text.str(), "ReviewLaunch { McpConfigPath = /tmp/x.json, SystemPrompt = prompt }");
    EXPECT_EQ((ReviewLaunchBuilder::ReviewLaunch{"a", "b"}), (ReviewLaunchBuilder::ReviewLaunch{"a", "b"}));
}

}  // namespace
