// The orchestrator's in-process fixture: a real repository with a bare origin, the fake server on
// 127.0.0.1, a real ServerConnection registered with it, real pseudo-terminals running the fake
// agent (its scenario named in the prompt), and a launcher that records what it was asked.
// One test thread drives it; the records it reads are the server's and the launcher's, both locked.
#pragma once

#include "daemon/agents/AgentCalls.hpp"
#include "daemon/pty/PtyTestSupport.hpp"
#include "daemon/worktrees/GitTestSupport.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "velmorant-daemon/Services/Launchers/CodexHooksNotInstalledException.hpp"
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/Await.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcessFactory.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnectionAgentPort.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Tests::Orchestrator {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Cli::Daemon::Services::AgentOrchestrator;
using Cli::Daemon::Services::AgentOrchestratorOptions;
using Platform::Json::JsonNode;

inline const std::string FakeAgentDir = FAKE_AGENT_BIN_DIR;
inline const std::string FakeVelmorant = FAKE_VELMORANT_BINARY;

// The vendor's fake program; its argument list is the prompt, so the prompt names the scenario.
class RecordingLauncher final : public Cli::Daemon::Services::IHostedAgentLauncher {
public:
    // reviewRefusal: the launcher's reason for refusing every review, as a launcher without them gives.
    explicit RecordingLauncher(std::string vendor, std::optional<std::string> reviewRefusal = std::nullopt)
        : vendor_(std::move(vendor)), reviewRefusal_(std::move(reviewRefusal)) {}

    std::string_view Vendor() const override { return vendor_; }
    std::optional<std::string> RefusalFor(Cli::Core::LaunchKind kind) const override {
        return kind == Cli::Core::LaunchKind::Review ? reviewRefusal_ : std::nullopt;
    }
    std::string CliPath() const override { return Program.value_or(FakeAgentDir + "/" + vendor_); }
    void Prepare(const Cli::Daemon::Services::LauncherContext& context) override {
        std::function<void(const Cli::Daemon::Services::LauncherContext&)> hook;
        {
            std::lock_guard lock(mutex_);
            prepared_.push_back(context);
            hook = OnPrepare;
        }
        if (hook) hook(context);
    }
    Cli::Daemon::Services::LaunchArgs BuildArgs(const Cli::Daemon::Services::LauncherContext& context) const override {
        return {{"--print", context.Prompt.value_or("")}, McpConfigPath};
    }
    void Cleanup(const Cli::Daemon::Services::AgentLeftovers& agent) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            cleaned_.push_back(agent);
            hook = OnCleanup;
        }
        if (hook) hook();
    }

    std::vector<Cli::Daemon::Services::LauncherContext> Prepared() const {
        std::lock_guard lock(mutex_);
        return prepared_;
    }
    std::vector<Cli::Daemon::Services::AgentLeftovers> Cleaned() const {
        std::lock_guard lock(mutex_);
        return cleaned_;
    }

    // Set before the launch.
    std::function<void(const Cli::Daemon::Services::LauncherContext&)> OnPrepare;
    // Runs inside every clean-up, after it is recorded (on a blocking thread).
    std::function<void()> OnCleanup;
    // In place of the vendor's fake program.
    std::optional<std::string> Program;
    std::optional<std::string> McpConfigPath;

private:
    std::string vendor_;
    std::optional<std::string> reviewRefusal_;
    mutable std::mutex mutex_;
    std::vector<Cli::Daemon::Services::LauncherContext> prepared_;
    std::vector<Cli::Daemon::Services::AgentLeftovers> cleaned_;
};

class OrchestratorFixture : public Worktrees::GitFixture {
public:
    void SetUp() override {
        GitFixture::SetUp();
        fs::create_directories(Sub("records"));
        ::setenv("FAKE_AGENT_RECORD", (Sub("records") + "/").c_str(), 1);
        fs::create_directories(Sub("bin"));
        fs::create_symlink(FakeVelmorant, Sub("bin/velmorant"));
        loggerFactory.AddProvider(logs);
        server.Start();
        config->ServerUrl = server.BaseUrl();
        config->WorktreeRoot = Sub("root");
        config->VelmorantPath = Sub("bin/velmorant");
        Cli::Daemon::Services::ServerConnectionOptions connectionOptions;
        connectionOptions.Executor = pool.get_executor();
        connectionOptions.AccessTokenSource = []() -> asio::awaitable<std::optional<std::string>> {
            co_return std::optional<std::string>("token-1");
        };
        connectionOptions.KnownRepoPaths = []() -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{};
        };
        connection = Cli::Daemon::Services::ServerConnection::Create(
            config, loggerFactory, loggerFactory.CreateLogger(Cli::Daemon::Services::ServerConnection::LogCategory),
            Platform::Async::SystemClock::Instance(), Platform::Async::SystemClock::Instance(),
            std::move(connectionOptions));
        Run(connection->ConnectAsync(stopping.Token()));
        ASSERT_TRUE(server.WaitForCall("DaemonConnect"));
        worktrees = std::make_shared<Cli::Daemon::Services::WorktreeManager>(
            *config, loggerFactory.CreateLogger(Cli::Daemon::Services::WorktreeManager::LogCategory),
            Platform::Async::SystemClock::Instance());
        options.RecordRepoUse = [this](std::string path) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            recordedRepos.push_back(std::move(path));
            co_return;
        };
    }

    void TearDown() override {
        if (orchestrator_) Run(orchestrator_->DisposeAsync(), 60s);
        stopping.Cancel();
        Run(connection->DisposeAsync());
        Run(server.StopAsync());
        if (bridge_) Run(bridge_->DisposeAsync());
        orchestrator_.reset();
        GitFixture::TearDown();
    }

    AgentOrchestrator& Orchestrator() {
        if (!orchestrator_) {
            AgentOrchestrator::Launchers launchers{{"claude", claude}};
            if (withCodex) launchers.emplace("codex", codex);
            orchestrator_ = AgentOrchestrator::Create(
                config, HubPort(), worktrees,
                std::make_shared<Cli::Daemon::Services::RepoMatcher>(
                    config,
                    std::make_shared<const Cli::Core::Config::RepoPathStore>(Cli::Core::PathHelpers(
                        std::make_shared<Cli::Core::UserEnvironment>(Cli::Core::UserEnvironment::Variables{
                            {"HOME", Sub("home")}, {"VELMORANT_CONFIG_DIR", Sub("config")}}))),
                    loggerFactory.CreateLogger("matcher"), Platform::Async::SystemClock::Instance()),
                std::make_shared<Cli::Daemon::Pty::Unix::UnixPtyProcessFactory>(
                    Platform::Async::SystemClock::Instance()),
                bridge_, std::move(launchers), loggerFactory.CreateLogger(AgentOrchestrator::LogCategory),
                *orchestratorClock, options, stopping.Token());
        }
        return *orchestrator_;
    }

    // The orchestrator's port over the fixture's real connection.
    std::shared_ptr<Cli::Daemon::Services::IAgentHubPort> HubPort() const {
        return std::make_shared<Cli::Daemon::Services::ServerConnectionAgentPort>(connection);
    }

    // A bridge the agents are told about (started on 127.0.0.1).
    void UseBridge() {
        bridge_ = std::make_shared<Cli::Daemon::Services::LocalPermissionBridge>(
            connection, loggerFactory.CreateLogger(Cli::Daemon::Services::LocalPermissionBridge::LogCategory),
            Platform::Async::SystemClock::Instance());
        Run(bridge_->StartAsync({}));
    }

    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds timeout = Support::DefaultAwaitLimit) {
        return Support::Await(std::move(work), pool.get_executor(), timeout);
    }

    using Launch = LaunchSpec;

    std::string LaunchJson(const Launch& launch) const { return launch.Json(repo_); }

    // Through the hub, as the server sends it; returns once the server's message is out.
    void SendLaunch(const Launch& launch) {
        Orchestrator();
        ASSERT_EQ(server.Send("LaunchAgent", {LaunchJson(launch)}), 1u);
    }

    // Launches and waits for the agent's first output; `firstOutput` bounds how long the program
    // itself may take to print anything.
    void LaunchRunning(const Launch& launch, std::chrono::milliseconds firstOutput = 20s) {
        SendLaunch(launch);
        ASSERT_TRUE(Support::WaitUntil([&] { return StatusesOf(launch.AgentId).size() >= 1; }, firstOutput))
            << "no status for " << launch.AgentId;
        ASSERT_EQ(StatusesOf(launch.AgentId).front(), "Running");
    }

    std::vector<JsonNode> ArgumentsOf(const std::string& method, const std::string& agentId) const {
        return calls.ArgumentsOf(method, agentId);
    }
    std::vector<std::string> StatusesOf(const std::string& agentId) const { return calls.StatusesOf(agentId); }
    std::vector<std::string> LaunchFailuresOf(const std::string& agentId) const {
        return calls.LaunchFailuresOf(agentId);
    }
    std::string OutputOf(const std::string& agentId) const { return calls.OutputOf(agentId); }
    bool WaitForOutput(const std::string& agentId, const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return calls.WaitForOutput(agentId, text, timeout);
    }
    std::vector<std::string> SessionEndsOf(const std::string& agentId) const { return calls.SessionEndsOf(agentId); }
    std::size_t UnregistrationsOf(const std::string& agentId) const { return calls.UnregistrationsOf(agentId); }
    std::vector<std::string> EventsOf(const std::string& agentId) const { return calls.EventsOf(agentId); }
    bool Gone(const std::string& agentId) {
        return Support::WaitUntil(
            [&] { return UnregistrationsOf(agentId) >= 1 && !Orchestrator().TryGetAgent(agentId); }, 20s);
    }

    // The fake agents' records, one per started program.
    std::vector<Cli::Daemon::Pty::Testing::AgentRecord> AgentRecords() const {
        return Cli::Daemon::Pty::Testing::AgentRecord::AllIn(Sub("records"));
    }
    std::optional<Cli::Daemon::Pty::Testing::AgentRecord> RecordOf(const std::string& agentId) const {
        return Cli::Daemon::Pty::Testing::AgentRecord::ForAgent(Sub("records"), agentId);
    }
    std::size_t WorktreeCount() const {
        const auto folder = fs::path(repo_) / ".tessarine" / "worktrees";
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    asio::thread_pool pool{4};
    FakeServer::FakeTessarineServer server{pool.get_executor()};
    Platform::Log::LoggerFactory loggerFactory{Platform::Log::LogLevel::Debug};
    std::shared_ptr<Support::RecordingLoggerProvider> logs = std::make_shared<Support::RecordingLoggerProvider>();
    Platform::Async::CancelSource stopping;
    std::shared_ptr<Cli::Daemon::DaemonConfig> config = std::make_shared<Cli::Daemon::DaemonConfig>();
    std::shared_ptr<Cli::Daemon::Services::ServerConnection> connection;
    std::shared_ptr<Cli::Daemon::Services::WorktreeManager> worktrees;
    std::shared_ptr<RecordingLauncher> claude = std::make_shared<RecordingLauncher>("claude");
    std::shared_ptr<RecordingLauncher> codex = std::make_shared<RecordingLauncher>(
        "codex", std::string(Cli::Daemon::Services::CodexLauncher::ReviewNotSupportedMessage));
    AgentCalls calls{server};
    AgentOrchestratorOptions options;
    // The orchestrator's clock; a test may point it at a virtual one before Orchestrator().
    Platform::Async::IClock* orchestratorClock = &Platform::Async::SystemClock::Instance();
    bool withCodex = true;
    std::vector<std::string> recordedRepos;

private:
    std::mutex mutex_;
    std::shared_ptr<AgentOrchestrator> orchestrator_;
    std::shared_ptr<Cli::Daemon::Services::LocalPermissionBridge> bridge_;
};

// The ticker agent's output: "TICK 1", "TICK 2", ... each once and in order, up to its "BYE".
// `next`, when given, receives the tick that would have followed the last one.
inline void ExpectConsecutiveTicks(const std::string& output, long* next = nullptr) {
    std::istringstream lines(output);
    long expected = 1;
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "BYE\r") break;
        ASSERT_EQ(line, "TICK " + std::to_string(expected) + "\r") << "after " << expected - 1 << " ticks";
        ++expected;
    }
    if (next != nullptr) *next = expected;
}

}  // namespace Velmorant::Tests::Orchestrator
