// Validation, repository patterns and the daemon's own option scan.
#include <gtest/gtest.h>

#include "support/TempFolder.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"

using namespace Velmorant::Cli::Daemon;

namespace {

TEST(DaemonConfig, ValidationMessagesInOrder) {
    struct Case {
        std::string serverUrl;
        std::int32_t maxAgents;
        std::string worktreeRoot;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"https://tessarine.example", 5, "/w", {}},
        {"HTTP://127.0.0.1:5000/base", 1, "/w", {}},
        {"", 5, "/w", {"ServerUrl is required"}},
        {"   ", 5, "/w", {"ServerUrl is required"}},
        {"ftp://host/x", 5, "/w", {"ServerUrl must be a valid http/https URL, got: ftp://host/x"}},
        {"/relative/path", 5, "/w", {"ServerUrl must be a valid http/https URL, got: /relative/path"}},
        {"https://h", 0, "/w", {"MaxConcurrentAgents must be at least 1"}},
        {"", -2, " ", {"ServerUrl is required", "MaxConcurrentAgents must be at least 1", "WorktreeRoot is required"}},
    };
    for (const auto& c : cases) {
        DaemonConfig config;
        config.ServerUrl = c.serverUrl;
        config.MaxConcurrentAgents = c.maxAgents;
        config.WorktreeRoot = c.worktreeRoot;
        EXPECT_EQ(config.Validate(), c.errors) << c.serverUrl;
    }
}

TEST(DaemonConfig, DefaultsAreValidOnceAServerIsSet) {
    const DaemonConfig defaults;
    EXPECT_EQ(defaults.WorktreeRoot, "");
    const Velmorant::Tests::Support::TempFolder home;
    DaemonConfig config{Velmorant::Cli::Core::PathHelpers(std::make_shared<Velmorant::Cli::Core::UserEnvironment>(
        Velmorant::Cli::Core::UserEnvironment::Variables{{"HOME", home.Path().string()}}))};
    EXPECT_EQ(config.MaxConcurrentAgents, 5);
    EXPECT_EQ(config.ClaudePath, "claude");
    EXPECT_EQ(config.CodexPath, "codex");
    EXPECT_EQ(config.VelmorantPath, "velmorant");
    EXPECT_TRUE(config.WorktreeRoot.ends_with("/.tessarine/worktrees")) << config.WorktreeRoot;
    config.ServerUrl = "https://h";
    EXPECT_TRUE(config.Validate().empty());
}

TEST(DaemonConfig, RepositoryPatterns) {
    struct Case {
        std::vector<std::string> patterns;
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "/anything", true},          {{"/SRC/*"}, "/src", true},         {{"/SRC/*"}, "/src/app", true},
        {{"/SRC/*"}, "/srcx", false},     {{"/src/app/"}, "/src/app", false}, {{"/src/app/"}, "/SRC/APP/", true},
        {{"/a", "/b/*"}, "/b/c/d", true}, {{"/a", "/b/*"}, "/c", false},
    };
    for (const auto& c : cases) {
        DaemonConfig config;
        config.AllowedRepos = c.patterns;
        EXPECT_EQ(config.IsRepoAllowed(c.path), c.allowed) << c.path;
    }
}

TEST(DaemonOptions, ScanTable) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> logFile;
        std::optional<std::int32_t> maxAgents;
        std::optional<std::string> invalid;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"--max-agents", " 7 "}, {}, 7, {}},
        {{"--max-agents", "+7"}, {}, 7, {}},
        {{"--max-agents", "3", "--max-agents", "4"}, {}, 4, {}},
        {{"--max-agents"}, {}, {}, {}},
        {{"--name", "x", "--max-agents"}, {}, {}, {}},
        {{"--max-agents=3", "--log-file=/tmp/x"}, {}, {}, {}},
        {{"--log-file", "/tmp/a.log", "--log-file", "b.log"}, "b.log", {}, {}},
        {{"--max-agents", "0"}, {}, {}, "0"},
        {{"--max-agents", "-3"}, {}, {}, "-3"},
        {{"--max-agents", "many"}, {}, {}, "many"},
        {{"--max-agents", "2147483648"}, {}, {}, "2147483648"},
        {{"--max-agents", ""}, {}, {}, ""},
        {{"--MAX-AGENTS", "2"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto options = ScanDaemonOptions(c.args);
        const auto label = c.args.empty() ? std::string("(none)") : c.args.front();
        EXPECT_EQ(options.LogFile, c.logFile) << label;
        EXPECT_EQ(options.MaxAgents, c.maxAgents) << label;
        EXPECT_EQ(options.InvalidMaxAgents, c.invalid) << label;
    }
}

TEST(DaemonOptions, Int32Parsing) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {{"5", 5},
                          {" -12\t", -12},
                          {"2147483647", 2147483647},
                          {"-2147483648", INT32_MIN},
                          {"2147483648", {}},
                          {"", {}},
                          {" ", {}},
                          {"1.0", {}},
                          {"1e3", {}},
                          {"--1", {}},
                          {"+", {}},
                          {"0x10", {}},
                          {"1 2", {}}};
    for (const auto& c : cases) EXPECT_EQ(ParseInt32(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
