// The json-contract developer tool, run as a real child process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.hpp"

namespace {

struct ToolRun {
    int ExitCode;
    std::string Output;  // standard output and standard error together
};

// Feeds input through a file so that the child's stdin is a plain file, and captures its output.
ToolRun RunTool(const std::string& arguments, const std::string& input) {
    const Velmorant::Tests::Support::TempFolder dir;
    const auto inputPath = dir.Path() / "input.json";
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string command =
        std::string("'") + JSON_CONTRACT_TOOL + "' " + arguments + " < '" + inputPath.string() + "' 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(JsonContractTool, WritesTheEntryBackUnderTheChosenProfile) {
    const auto hub =
        RunTool("LaunchAgentCommand --hub", R"({ "AGENT_ID" : "a", "prompt": "<\u00e9>", "kind": "review" })");
    EXPECT_EQ(hub.ExitCode, 0);
    EXPECT_EQ(hub.Output,
              "{\"agent_id\":\"a\",\"prompt\":\"<\xC3\xA9>\",\"model\":null,\"effort\":null,\"repo_path\":null,"
              "\"tools\":null,\"attachment_ids\":null,\"vendor\":null,\"kind\":\"Review\",\"review\":null,"
              "\"base_ref\":null}\n");
    const auto own = RunTool("RepoEntryArray", R"([{"path":"/a","last_used":"2025-03-01T09:30:00Z","x":1}])");
    EXPECT_EQ(own.ExitCode, 0);
    EXPECT_EQ(own.Output, "[{\"path\":\"/a\",\"last_used\":\"2025-03-01T09:30:00+00:00\"}]\n");
}

TEST(JsonContractTool, PrintsTheReadErrorAndExitsOne) {
    const auto run = RunTool("RepoEntryArray", R"([{"path":"/a"}])");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Output,
              "JSON deserialization for type 'Velmorant.Cli.Core.RepoEntry' was missing required properties "
              "including: 'last_used'.\n");
    EXPECT_EQ(RunTool("NoSuchEntry", "{}").ExitCode, 2);
}

}  // namespace
