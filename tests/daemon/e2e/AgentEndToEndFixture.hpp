// The built velmorant-daemon hosting fake agents for the in-process fake server: a temporary HOME
// and configuration folder, a real repository with a bare origin, the fake agent as `claude` and
// `codex`, every process carrying the test's mark. One test thread drives it; the daemon runs as a
// child process, so nothing here is shared with it but files and the loopback socket.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "daemon/agents/AgentCalls.hpp"
#include "support/Await.hpp"
#include "support/DaemonPid.hpp"
#include "daemon/pty/PtyTestSupport.hpp"
#include "daemon/worktrees/GitTestSupport.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"

namespace Velmorant::Tests::Orchestrator {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class AgentEndToEndFixture : public Worktrees::GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        fs::create_directories(Sub("home/cfg"));
        fs::create_directories(Sub("records"));
        server.Start();
    }

    void TearDown() override {
        if (run_.valid()) {
            Support::SignalDaemon(pid_, SIGTERM);
            run_.wait_for(60s);
        }
        Velmorant::Tests::Support::Await(server.StopAsync(), pool);
        GitFixture::TearDown();
    }

    // Starts the daemon and waits for its registration; `extra` goes after the standard arguments,
    // `environment` after the standard variables, replacing one of the same name.
    void StartDaemon(std::vector<std::string> extra = {},
                     std::vector<std::pair<std::string, std::string>> environment = {}) {
        const auto registrations = server.CallsNamed("DaemonConnect").size();
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = {"--server-url", server.BaseUrl(), "--name", Name, "--log-file", Sub("daemon.log")};
        info.Arguments.insert(info.Arguments.end(), extra.begin(), extra.end());
        info.RemoveEnvironment = {"VELMORANT_URL",        "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                                  "VELMORANT_MAX_AGENTS", "HTTP_PROXY",        "HTTPS_PROXY",
                                  "http_proxy",           "https_proxy",       "FAKE_AGENT_SCENARIO"};
        info.SetEnvironment = {{"HOME", Sub("home")},
                               {"VELMORANT_CONFIG_DIR", Sub("home/cfg")},
                               {"VELMORANT_CLAUDE_PATH", std::string(FAKE_AGENT_BIN_DIR) + "/claude"},
                               {"VELMORANT_CODEX_PATH", std::string(FAKE_AGENT_BIN_DIR) + "/codex"},
                               {"FAKE_AGENT_RECORD", Sub("records") + "/"}};
        for (auto& variable : environment) {
            auto same = std::find_if(info.SetEnvironment.begin(), info.SetEnvironment.end(),
                                     [&](const auto& standard) { return standard.first == variable.first; });
            if (same != info.SetEnvironment.end())
                same->second = std::move(variable.second);
            else
                info.SetEnvironment.push_back(std::move(variable));
        }
        run_ = Velmorant::Tests::Support::Start(Platform::Process::RunAsync(std::move(info), std::nullopt, 300s,
                                                                            Platform::Async::SystemClock::Instance()),
                                                pool)
                   .share();
        ASSERT_TRUE(server.WaitForCall("DaemonConnect", registrations + 1, 30s));
        pid_ = Support::ReadPidFile(fs::path(Sub("home")) / ".config/velmorant/daemons" / (Name + ".pid"));
        WaitForOrchestrator();
    }

    // The orchestrator attaches just after the registration; until then a launch is dropped. A
    // launch it must refuse shows when it is there.
    void WaitForOrchestrator() {
        // Numbered across daemons: a probe the daemon before answered says nothing of this one.
        ASSERT_TRUE(Support::WaitUntil(
            [&] {
                const auto id = "probe-" + std::to_string(++probes_);
                server.Send("LaunchAgent", {LaunchSpec{.AgentId = id, .Vendor = "probe"}.Json(repo_)});
                return Support::WaitUntil([&] { return !calls.LaunchFailuresOf(id).empty(); }, 500ms);
            },
            30s));
    }

    void Launch(const LaunchSpec& launch) { ASSERT_EQ(server.Send("LaunchAgent", {launch.Json(repo_)}), 1u); }
    void LaunchRunning(const LaunchSpec& launch) {
        Launch(launch);
        ASSERT_TRUE(calls.WaitForOutput(launch.AgentId, "READY", 30s)) << Worktrees::ReadText(Sub("daemon.log"));
    }

    // SIGTERM, then the daemon's exit code.
    int StopDaemon() {
        Support::SignalDaemon(pid_, SIGTERM);
        if (run_.wait_for(60s) != std::future_status::ready) return -1;
        pid_ = -1;
        return run_.get().Exit.ExitCode;
    }

    // SIGKILL, and the wait for the daemon's end; its agents are left to their fate.
    void KillDaemon() {
        Support::SignalDaemon(pid_, SIGKILL);
        ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
        pid_ = -1;
    }
    pid_t DaemonPid() const { return pid_; }

    std::size_t WorktreeCount() const {
        const auto folder = fs::path(repo_) / ".tessarine" / "worktrees";
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    // The run-started event travels its own queue, so it can come after the agent's first output.
    std::string WorktreeOf(const std::string& agentId) const {
        std::string path;
        (void)Support::WaitUntil(
            [&] {
                for (const auto& request : server.RestRequestsTo(FakeServer::RestEndpoint::AgentRunEvents)) {
                    const auto event = JsonNode::Parse(request.Body);
                    if (request.Id == agentId && event.Find("event_type")->AsString() == "AgentRunStarted") {
                        path = event.Find("data")->Find("worktree_path")->AsString();
                        return true;
                    }
                }
                return false;
            },
            30s);
        return path;
    }

    std::optional<Cli::Daemon::Pty::Testing::AgentRecord> RecordOf(const std::string& agentId) const {
        return Cli::Daemon::Pty::Testing::AgentRecord::ForAgent(Sub("records"), agentId);
    }

    // The daemon reaps its agents; a process of another parent is gone once its pid is free.
    static bool ProcessGone(pid_t pid) {
        return Support::WaitUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30s);
    }

    const std::string Name = "agents-e2e";
    asio::thread_pool pool{4};
    FakeServer::FakeTessarineServer server{pool.get_executor()};
    AgentCalls calls{server};

private:
    std::shared_future<Platform::Process::ProcessResult> run_;
    pid_t pid_ = -1;
    int probes_ = 0;
};

}  // namespace Velmorant::Tests::Orchestrator
