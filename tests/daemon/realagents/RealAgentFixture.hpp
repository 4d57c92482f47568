// The built daemon hosting the real `claude` and `codex` programs (tests/node_modules) for the
// in-process fake server, inside the test process's loopback-only network namespace: the fake
// model APIs (tests/fake-model-api) on 127.0.0.1, a home as a new user's, the companion stand-in
// as `velmorant` and the real `claude` first on PATH. One test thread drives it; the daemon, the
// programs and the fake APIs are child processes, so nothing is shared with them but files and
// loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "daemon/e2e/AgentEndToEndFixture.hpp"
#include "daemon/realagents/LoopbackNetwork.hpp"
#include "daemon/realagents/RealAgentPrograms.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/text/Utf8.hpp"
#include "support/Await.hpp"
#include "support/EnvScope.hpp"

namespace Velmorant::Tests::RealAgents {

using namespace std::chrono_literals;
using Platform::Json::JsonNode;
namespace fs = std::filesystem;

// A program's terminal output as text to search: escape sequences removed, and blanks too, since
// the programs move the cursor where a plain terminal would print blanks.
inline std::string ScreenText(const std::string& output) {
    static const std::regex escapes(
        R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[P^_][^\x1b]*\x1b\\|\x1b[ -/]*[0-~])");
    std::string text = std::regex_replace(output, escapes, "");
    std::erase_if(text, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    return text;
}

// One request a program sent to the fake model APIs.
struct ModelRequest {
    std::string Path;
    JsonNode Body;

    // The request's text of the user, every message joined.
    std::string UserText() const;
    std::vector<std::string> ToolNames() const;
};

class RealAgentFixture : public Orchestrator::AgentEndToEndFixture {
protected:
    void SetUp() override {
        if (const auto& problem = LoopbackNetworkProblem()) GTEST_SKIP() << *problem;
        for (const auto& program : {ClaudeProgram(), CodexProgram()})
            if (!fs::exists(program))
                GTEST_SKIP() << program << " is missing: ./dev test installs tests/package-lock.json's packages";
        AgentEndToEndFixture::SetUp();
        started_ = true;

        fs::create_directories(Bin());
        fs::create_symlink(ClaudeProgram(), Bin() / "claude");
        fs::create_symlink(fs::path(VELMORANT_COMPANION_STAND_IN), Bin() / "velmorant");
        // codex makes no helper programs for a home under the temporary folder, and the test's home
        // lies there: the temporary folder moves into the test's own.
        fs::create_directories(Sub("tmp"));
        WriteHome();
        StartModelApi();

        const char* path = std::getenv("PATH");
        SetEnvironment("PATH", Bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        SetEnvironment("TMPDIR", Sub("tmp"));
        SetEnvironment("ANTHROPIC_BASE_URL", apiUrl_);
        SetEnvironment("ANTHROPIC_AUTH_TOKEN", "fake-model-token");
        SetEnvironment("FAKE_MODEL_API_KEY", "fake-model-key");
        // Nothing could leave the namespace anyway; these keep the programs from trying.
        for (const char* name : {"DISABLE_TELEMETRY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER",
                                 "DISABLE_ERROR_REPORTING"})
            SetEnvironment(name, "1");
        for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR", "CLAUDECODE",
                                 "CLAUDE_CODE_ENTRYPOINT", "OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_HOME"})
            environment_.push_back(std::make_unique<Support::EnvScope>(name, nullptr));
    }

    void TearDown() override {
        if (!started_) return;
        if (modelApi_) {
            modelApi_->Terminate();
            (void)Support::Await(modelApi_->WaitForExitAsync(Platform::Async::CancelToken::None()),
                                 pool.get_executor());
        }
        AgentEndToEndFixture::TearDown();
        while (!environment_.empty()) environment_.pop_back();
    }

    // The daemon with the real programs as its `claude` and `codex`.
    void StartDaemonWithRealAgents() {
        StartDaemon({},
                    {{"VELMORANT_CLAUDE_PATH", (Bin() / "claude").string()}, {"VELMORANT_CODEX_PATH", CodexProgram()}});
    }

    fs::path Bin() const { return fs::path(Sub("bin")); }
    fs::path Home() const { return fs::path(Sub("home")); }
    const std::string& ApiUrl() const { return apiUrl_; }
    std::string DaemonLog() const { return Worktrees::ReadText(Sub("daemon.log")); }

    // Every request the programs sent so far, in arrival order.
    std::vector<ModelRequest> ModelRequests() const;
    // The first request to `path` (its end, such as "/messages") that offers tools and whose user
    // text holds `marker`; the programs' side tasks (a title) quote the prompt but offer no tools.
    std::optional<ModelRequest> WaitForModelRequest(const std::string& path, const std::string& marker,
                                                    std::chrono::milliseconds timeout = 60s) const;

    // What the companion stand-in recorded of its starts: the arguments of each, in start order.
    std::vector<std::vector<std::string>> CompanionStarts() const;
    // The methods the programs called on the stand-in's tool servers of `mode` ("judge", "review").
    std::vector<std::string> ToolServerMethods(const std::string& mode) const;
    // The hook inputs the stand-in forwarded to the bridge, in order.
    std::vector<JsonNode> HookInputs() const;

    // The agent's terminal output as the server decoded it, and as searchable text.
    std::string ScreenOf(const std::string& agentId) const { return ScreenText(calls.OutputOf(agentId)); }
    bool WaitForScreen(const std::string& agentId, const std::string& text,
                       std::chrono::milliseconds timeout = 60s) const {
        return Support::WaitUntil([&] { return ScreenOf(agentId).find(text) != std::string::npos; }, timeout);
    }

    // Until the agent's terminal output has stood still for `quiet`: a person reads a screen before
    // answering it, and a program may drop keys while it still waits for answers to its questions
    // to the terminal (which nobody gives on the daemon's pseudo-terminal).
    bool WaitForQuietScreen(const std::string& agentId, std::chrono::milliseconds quiet = 1s) const;

    // The relay checked on a real program's screen: every chunk went out in order as bytes, so the
    // joined stream is UTF-8 throughout even where a message ends inside a character, and the
    // banner stands whole in it.
    void ExpectWholeScreen(const std::string& agentId, const std::vector<std::string>& banner) const;

    void SendInput(const std::string& agentId, const std::string& text) {
        ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":")" + agentId + R"(","text":)" + JsonNode(text).ToJson() +
                                            R"(,"attachment_ids":[]})"}),
                  1u);
    }

    // StopAgent, then what a clean end shows: the program left by its own "/exit" (no fallback to
    // SIGTERM), the agent was unregistered and its process, worktree and branch are gone.
    void StopAndExpectNothingLeft(const std::string& agentId, pid_t programPid);

    // The pid of the agent's program: the daemon's child whose command line holds `needle`.
    pid_t ProgramPid(const std::string& needle) const;

private:
    // For this test only: the next one in the same process finds the environment as it was.
    void SetEnvironment(const char* name, const std::string& value) {
        environment_.push_back(std::make_unique<Support::EnvScope>(name, value.c_str()));
    }
    void WriteHome();
    void StartModelApi();

    std::vector<std::unique_ptr<Support::EnvScope>> environment_;
    bool started_ = false;
    std::optional<Platform::Process::ChildProcess> modelApi_;
    std::string apiUrl_;
};

}  // namespace Velmorant::Tests::RealAgents
