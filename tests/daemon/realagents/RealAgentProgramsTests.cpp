// The real programs as ./dev test installs them, and the namespace they run in: the versions that
// tests/package-lock.json pins (a checkout that kept an older tests/node_modules fails here), codex's
// native program from its optional dependency, and a child of the test that cannot leave 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/realagents/LoopbackNetwork.hpp"
#include "daemon/realagents/RealAgentPrograms.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"

namespace Velmorant::Tests::RealAgents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Platform::Process::ProcessResult RunProgram(std::string program, std::vector<std::string> arguments) {
    Platform::Process::ProcessStartInfo info;
    info.Program = std::move(program);
    info.Arguments = std::move(arguments);
    return Support::Await(
        Platform::Process::RunAsync(std::move(info), std::nullopt, 60s, Platform::Async::SystemClock::Instance()));
}

TEST(RealAgentPrograms, AreThePinnedVersionsAndReachNothingButLoopback) {
    if (const auto& problem = LoopbackNetworkProblem()) GTEST_SKIP() << *problem;
    if (!fs::exists(ClaudeProgram()) || !fs::exists(CodexProgram()))
        GTEST_SKIP() << "tests/node_modules lacks the programs: ./dev test installs tests/package-lock.json's packages";

    const auto claude = RunProgram(ClaudeProgram(), {"--version"});
    EXPECT_EQ(claude.Exit.ExitCode, 0) << claude.StandardError;
    EXPECT_NE(claude.StandardOutput.find(ClaudeVersion), std::string::npos) << claude.StandardOutput;
    const auto codex = RunProgram(CodexProgram(), {"--version"});
    EXPECT_EQ(codex.Exit.ExitCode, 0) << codex.StandardError;
    EXPECT_NE(codex.StandardOutput.find(CodexVersion), std::string::npos) << codex.StandardOutput;
#if defined(__x86_64__) && defined(__linux__)
    // The wrapper runs the native program of its platform package; nothing is fetched at run time.
    EXPECT_TRUE(fs::exists(std::string(VELMORANT_NODE_MODULES) +
                           "/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"));
#endif

    // A child of the test process is inside too: an address off the machine has no route, so the
    // connection fails at once (7) instead of waiting out its time (28).
    const auto out = RunProgram("curl", {"-sS", "--max-time", "20", "http://192.0.2.1/"});
    EXPECT_EQ(out.Exit.ExitCode, 7) << out.StandardError;
}

}  // namespace
}  // namespace Velmorant::Tests::RealAgents
