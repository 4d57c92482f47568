// The built daemon for the whole-daemon benches: the in-process fake server, a repository with one
// commit and a temporary HOME, the fake agent as claude, and the daemon started against them.
// Driven from the benchmark thread; the server and the child run on its own pool.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agents/AgentCalls.hpp"
#include "support/Await.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/TempFolder.hpp"

namespace Velmorant::Tests::Bench {

inline const std::string FakeAgentProgram = std::string(FAKE_AGENT_BIN_DIR) + "/claude";

inline std::string Quote(const std::string& text) { return Platform::Json::JsonNode(text).ToJson(); }

using Orchestrator::DecodedLength;

class BenchDaemon {
public:
    // `environment` goes to the daemon and so to its agents (FAKE_AGENT_SCENARIO, FAKE_AGENT_BYTES).
    explicit BenchDaemon(int maxAgents, std::map<std::string, std::string> environment = {}) {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(repo);
        std::ofstream(repo + "/README.md") << "bench\n";
        Git({"init", "-q"});
        Git({"add", "-A"});
        Git({"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "one"});
        server.Start();
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = {"--server-url", server.BaseUrl(),          "--name",     "bench",
                          "--max-agents", std::to_string(maxAgents), "--log-file", home_.Sub("daemon.log")};
        info.RemoveEnvironment = {"VELMORANT_URL", "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                                  "VELMORANT_MAX_AGENTS"};
        info.SetEnvironment = {{"HOME", home_.Path().string()},
                               {"VELMORANT_CONFIG_DIR", home_.Sub("cfg")},
                               {"VELMORANT_CLAUDE_PATH", FakeAgentProgram}};
        for (auto& [name, value] : environment) info.SetEnvironment.emplace_back(name, value);
        info.StandardOutput = Platform::Process::StdioMode::Null;
        info.StandardError = Platform::Process::StdioMode::Null;
        daemon.emplace(Platform::Process::ChildProcess::Start(pool_.get_executor(), info));
        server.WaitForCall("DaemonConnect", 1, 30s);
        // The orchestrator attaches just after the registration: a refused probe shows it is there.
        for (int probe = 0; probe < 300; ++probe) {
            server.Send("LaunchAgent", {R"({"agent_id":"probe","vendor":"probe","attachment_ids":[],"tools":[]})"});
            if (server.WaitForCall("LaunchFailed", 1, 100ms)) break;
        }
    }
    ~BenchDaemon() {
        daemon->Terminate();
        Velmorant::Tests::Support::Await(daemon->WaitForExitAsync(), pool_);
        Velmorant::Tests::Support::Await(server.StopAsync(), pool_);
    }
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    void Git(std::vector<std::string> arguments) {
        using namespace std::chrono_literals;
        Platform::Process::ProcessStartInfo info;
        info.Program = "git";
        info.Arguments = std::move(arguments);
        info.WorkingDirectory = repo;
        Velmorant::Tests::Support::Await(
            Platform::Process::RunAsync(info, std::nullopt, 60s, Platform::Async::SystemClock::Instance()), pool_);
    }

    // A claude agent on the repository; the prompt may name the fake's scenario ("fake-scenario=...").
    void Launch(const std::string& agentId, const std::string& prompt = "bench") {
        server.Send("LaunchAgent",
                    {R"({"agent_id":)" + Quote(agentId) + R"(,"prompt":)" + Quote(prompt) + R"(,"repo_path":)" +
                     Quote(repo) + R"(,"tools":[],"attachment_ids":[],"vendor":"claude","kind":"Default"})"});
    }

private:
    boost::asio::thread_pool pool_{3};
    Support::TempFolder home_;

public:
    const std::string repo = home_.Sub("repo");
    Velmorant::Tests::FakeServer::FakeTessarineServer server{pool_.get_executor()};
    std::optional<Platform::Process::ChildProcess> daemon;
};

}  // namespace Velmorant::Tests::Bench
