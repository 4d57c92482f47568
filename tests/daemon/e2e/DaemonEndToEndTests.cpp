// The built velmorant-daemon as a child process against the fake server, in a temporary HOME:
// exit codes, registration, reconnects, shutdown and the log formats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"
#include "support/DaemonPid.hpp"
#include "support/ProcessState.hpp"
#include "support/TempFolder.hpp"

using namespace std::chrono_literals;
using Platform::Json::JsonNode;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::FakeServer::HubAnswer;
using Velmorant::Tests::Support::ReadWholeFile;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Started without the runner's process layer, so that a signal can follow the start at once, with
// the termination signals and SIGPIPE at their defaults and nothing blocked.
pid_t SpawnDirectly(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

    std::vector<char*> argv{const_cast<char*>(VELMORANT_DAEMON_BINARY)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, VELMORANT_DAEMON_BINARY, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// Whether the process already ignores SIGPIPE, which main does among its first steps.
bool MainHasBegun(pid_t pid) {
    const auto ignored = Velmorant::Tests::Support::StatusField(pid, "SigIgn");
    return ignored && (std::stoull(*ignored, nullptr, 16) & (1ull << (SIGPIPE - 1))) != 0;
}

class DaemonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override {
        for (auto& run : running_)
            if (run.valid()) run.wait_for(30s);
        Velmorant::Tests::Support::Await(server_.StopAsync(), pool_);
    }

    fs::path DaemonsFolder() const { return home_ / ".config/velmorant/daemons"; }

    Platform::Process::ProcessStartInfo Daemon(std::vector<std::string> arguments,
                                               std::vector<std::pair<std::string, std::string>> env = {}) const {
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = std::move(arguments);
        info.RemoveEnvironment = {"VELMORANT_URL",        "VELMORANT_PROFILE",     "VELMORANT_DAEMON_NAME",
                                  "VELMORANT_MAX_AGENTS", "VELMORANT_CLAUDE_PATH", "VELMORANT_CODEX_PATH",
                                  "HTTP_PROXY",           "HTTPS_PROXY",           "http_proxy",
                                  "https_proxy"};
        info.SetEnvironment = {{"HOME", home_.string()}, {"VELMORANT_CONFIG_DIR", (home_ / "cfg").string()}};
        for (auto& e : env) info.SetEnvironment.push_back(std::move(e));
        return info;
    }

    // Starts the daemon; the result arrives when it has exited (or after 60 s, killed).
    std::shared_future<Platform::Process::ProcessResult> Start(Platform::Process::ProcessStartInfo info) {
        auto run =
            Velmorant::Tests::Support::Start(Platform::Process::RunAsync(std::move(info), std::nullopt, 60s,
                                                                         Platform::Async::SystemClock::Instance()),
                                             pool_)
                .share();
        running_.push_back(run);
        return run;
    }

    Platform::Process::ProcessResult Run(std::vector<std::string> arguments,
                                         std::vector<std::pair<std::string, std::string>> env = {}) {
        return Start(Daemon(std::move(arguments), std::move(env))).get();
    }

    std::vector<std::string> Connected(const std::string& name) const {
        return {"--server-url", server_.BaseUrl(), "--name", name};
    }

    pid_t PidOf(const std::string& name) const {
        return Velmorant::Tests::Support::ReadPidFile(DaemonsFolder() / (name + ".pid"));
    }

    static Platform::Process::ProcessResult Finish(const std::shared_future<Platform::Process::ProcessResult>& run) {
        EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
        return run.get();
    }

    Velmorant::Tests::Support::TempFolder folder_;
    const fs::path home_ = folder_.Path();
    asio::thread_pool pool_{4};
    FakeTessarineServer server_{pool_.get_executor()};
    std::vector<std::shared_future<Platform::Process::ProcessResult>> running_;
};

TEST_F(DaemonEndToEnd, StartUpErrorsExitWithOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stderrLine;
    };
    const std::string url = server_.BaseUrl();
    const Case cases[] = {
        {{"--server-url", url, "--name", "a", "--max-agents", "0"},
         {},
         "Invalid --max-agents value: 0 (must be a positive integer)"},
        {{"--server-url", url, "--name", "a", "--max-agents", "-3"},
         {},
         "Invalid --max-agents value: -3 (must be a positive integer)"},
        {{"--server-url", url, "--name", "a", "--max-agents", "lots"},
         {},
         "Invalid --max-agents value: lots (must be a positive integer)"},
        {{"--server-url", url, "--name", "a", "--max-agents", "99999999999"},
         {},
         "Invalid --max-agents value: 99999999999 (must be a positive integer)"},
        {{"--name", "a"}, {}, "Configuration errors:\n  - ServerUrl is required"},
        {{"--server-url", "ftp://files.example/x", "--name", "a"},
         {},
         "Configuration errors:\n  - ServerUrl must be a valid http/https URL, got: ftp://files.example/x"},
        {{"--server-url", url, "--name", "a", "--log-file", (home_ / "log-is-a-folder").string()},
         {},
         "log-is-a-folder"},
    };
    fs::create_directories(home_ / "log-is-a-folder");
    for (const auto& c : cases) {
        const auto result = Run(c.arguments, c.env);
        EXPECT_EQ(result.Exit.ExitCode, 1) << result.StandardError;
        EXPECT_NE(result.StandardError.find(c.stderrLine), std::string::npos) << result.StandardError;
    }
    EXPECT_TRUE(server_.CallsNamed("DaemonConnect").empty());
    EXPECT_FALSE(fs::exists(DaemonsFolder() / "a.pid"));
}

TEST_F(DaemonEndToEnd, ProfileMaximumOfZeroFailsValidation) {
    fs::create_directories(home_ / "cfg");
    std::ofstream(home_ / "cfg/config.json")
        << R"({"version":2,"active_profile":"work","profiles":{"work":{"server_url":")" << server_.BaseUrl()
        << R"(","daemon":{"max_agents":0}}}})";
    const auto result = Run({"--name", "a"});
    EXPECT_EQ(result.Exit.ExitCode, 1) << result.StandardError;
    EXPECT_NE(result.StandardError.find("Configuration errors:\n  - MaxConcurrentAgents must be at least 1"),
              std::string::npos)
        << result.StandardError;
}

TEST_F(DaemonEndToEnd, RegistersAndStopsCleanlyOnSigterm) {
    const fs::path fakeClaude = home_ / "bin/claude";
    fs::create_directories(fakeClaude.parent_path());
    std::ofstream(fakeClaude) << "#!/bin/sh\nexit 0\n";
    fs::permissions(fakeClaude, fs::perms::owner_all);

    auto run = Start(Daemon({"--server-url", server_.BaseUrl() + "/", "--name", "Laptop", "--max-agents", "3"},
                            {{"VELMORANT_CLAUDE_PATH", fakeClaude.string()}}));
    const auto call = server_.WaitForCall("DaemonConnect", 1, 20s);
    ASSERT_TRUE(call) << "no registration";
    ASSERT_EQ(call->Arguments.size(), 1u);
    const auto registration = JsonNode::Parse(call->Arguments[0]);
    EXPECT_EQ(registration.Find("name")->AsString(), "Laptop");
    EXPECT_EQ(registration.Find("max_agents")->TryAsInt64(), 3);
    EXPECT_TRUE(registration.Find("live_agent_ids")->AsArray().empty());
    const auto& vendors = registration.Find("supported_vendors")->AsArray();
    ASSERT_EQ(vendors.size(), 1u);
    EXPECT_EQ(vendors[0].AsString(), "claude");
    EXPECT_EQ(registration.Find("instance_id")->AsString() + "\n", ReadWholeFile(DaemonsFolder() / "laptop.lock"));
    EXPECT_NE(registration.Find("version")->AsString(), "");
    EXPECT_TRUE(registration.Find("platform")->IsString());

    const auto connections = server_.Connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_FALSE(connections.back().TokenInQuery);

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("laptop"), SIGTERM), 0);
    const auto result = Finish(run);
    EXPECT_EQ(result.Exit.ExitCode, 0) << result.StandardError;
    EXPECT_FALSE(fs::exists(DaemonsFolder() / "laptop.pid"));
    EXPECT_TRUE(fs::exists(DaemonsFolder() / "laptop.lock"));
    EXPECT_TRUE(server_.WaitForNoOpenConnection(10s));
}

TEST_F(DaemonEndToEnd, ActiveProfileGivesTheServerAndItsToken) {
    fs::create_directories(home_ / "cfg/tokens");
    std::ofstream(home_ / "cfg/config.json")
        << R"({"version":2,"active_profile":"work","profiles":{"work":{"server_url":")" << server_.BaseUrl()
        << R"(","daemon":{"max_agents":8,"name":"from-profile"}}}})";
    std::ofstream(home_ / "cfg/tokens/work.json")
        << R"({"access_token":"tok+123/x","refresh_token":null,"expires_at":"2099-01-01T00:00:00+00:00",)"
        << R"("github_username":"dev","provider":"GitHubApp","auth0_domain":null,"client_id":null,"is_expired":false})";

    auto run = Start(Daemon({"--max-agents", "5"}));
    const auto call = server_.WaitForCall("DaemonConnect", 1, 20s);
    ASSERT_TRUE(call);
    const auto registration = JsonNode::Parse(call->Arguments[0]);
    EXPECT_EQ(registration.Find("name")->AsString(), "from-profile");
    // An explicit --max-agents of 5 yields to the profile.
    EXPECT_EQ(registration.Find("max_agents")->TryAsInt64(), 8);
    const auto connection = server_.Connections().back();
    EXPECT_EQ(connection.NegotiateBearerToken, "tok+123/x");
    EXPECT_EQ(connection.BearerToken, "tok+123/x");
    EXPECT_FALSE(connection.TokenInQuery);

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("from-profile"), SIGTERM), 0);
    EXPECT_EQ(Finish(run).Exit.ExitCode, 0);
}

TEST_F(DaemonEndToEnd, ConsoleEntriesUseTheSimpleFormat) {
    auto run = Start(Daemon(Connected("fmt")));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("fmt"), SIGINT), 0);
    const auto result = Finish(run);
    EXPECT_EQ(result.Exit.ExitCode, 0);
    std::istringstream lines(result.StandardOutput);
    std::string header, message;
    std::getline(lines, header);
    std::getline(lines, message);
    // "yyyy-MM-dd HH:mm:ss.fff info: velmorant.Daemon[<id>]" then the message indented by six blanks.
    ASSERT_GE(header.size(), 24u) << result.StandardOutput;
    EXPECT_EQ(header[4], '-');
    EXPECT_EQ(header[10], ' ');
    EXPECT_EQ(header[19], '.');
    EXPECT_EQ(header.substr(23), " info: velmorant.Daemon[" + std::to_string(493241027) + "]");
    EXPECT_EQ(message, "      velmorant daemon 'fmt' starting, connecting to " + server_.BaseUrl());
}

TEST_F(DaemonEndToEnd, LogFileTakesTheEntries) {
    const auto logFile = home_ / "logs/daemon.log";
    auto arguments = Connected("filed");
    arguments.insert(arguments.end(), {"--log-file", logFile.string()});
    auto run = Start(Daemon(arguments));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("filed"), SIGTERM), 0);
    const auto result = Finish(run);
    EXPECT_EQ(result.Exit.ExitCode, 0);
    EXPECT_EQ(result.StandardOutput, "");
    const auto log = ReadWholeFile(logFile);
    EXPECT_NE(log.find(" info: velmorant.Daemon  velmorant daemon 'filed' starting, connecting to "), std::string::npos)
        << log;
    // The permission bridge started with the host; its line shows the port and never the path token.
    const std::string bridge =
        " info: Velmorant.Cli.Daemon.Services.LocalPermissionBridge  "
        "Local permission bridge listening on http://127.0.0.1:";
    const auto at = log.find(bridge);
    ASSERT_NE(at, std::string::npos) << log;
    const auto end = log.find('\n', at);
    const auto port = log.substr(at + bridge.size(), end - at - bridge.size());
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
}

TEST_F(DaemonEndToEnd, SecondDaemonOfTheSameNameExitsWithTwo) {
    auto first = Start(Daemon(Connected("twin")));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    const auto lockBefore = ReadWholeFile(DaemonsFolder() / "twin.lock");

    const auto second = Run(Connected("TWIN"));
    EXPECT_EQ(second.Exit.ExitCode, 2);
    EXPECT_EQ(second.StandardError,
              "Another velmorant-daemon is already running under the name 'TWIN' on this machine. Either stop it "
              "(`velmorant daemon stop --name TWIN`) or start this one with a different `--name`.\n");
    EXPECT_EQ(ReadWholeFile(DaemonsFolder() / "twin.lock"), lockBefore);
    EXPECT_EQ(server_.CallsNamed("DaemonConnect").size(), 1u);

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("twin"), SIGTERM), 0);
    EXPECT_EQ(Finish(first).Exit.ExitCode, 0);
}

TEST_F(DaemonEndToEnd, NameRejectedAtFirstRegistrationExitsWithThree) {
    server_.SetAnswer("DaemonConnect",
                      HubAnswer::Error("DAEMON_NAME_IN_USE: 'busy' is connected from another machine"));
    const auto result = Run(Connected("busy"));
    EXPECT_EQ(result.Exit.ExitCode, 3) << result.StandardError;
    EXPECT_FALSE(fs::exists(DaemonsFolder() / "busy.pid"));
    EXPECT_EQ(server_.CallsNamed("DaemonConnect").size(), 1u);
}

TEST_F(DaemonEndToEnd, NameRejectedAfterAReconnectExitsWithThree) {
    // The first registration is accepted, every later one refused.
    server_.SetAnswer("DaemonConnect", HubAnswer::Error("DAEMON_NAME_IN_USE: taken over"));
    server_.QueueAnswer("DaemonConnect", HubAnswer::Result("null"));
    auto run = Start(Daemon(Connected("later")));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    server_.DropConnections();
    const auto result = Finish(run);
    EXPECT_EQ(result.Exit.ExitCode, 3) << result.StandardError;
    EXPECT_FALSE(fs::exists(DaemonsFolder() / "later.pid"));
    // The name is free again at once.
    server_.SetAnswer("DaemonConnect", HubAnswer::Result("null"));
    auto again = Start(Daemon(Connected("later")));
    EXPECT_TRUE(server_.WaitForCall("DaemonConnect", 3, 20s));
    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("later"), SIGTERM), 0);
    EXPECT_EQ(Finish(again).Exit.ExitCode, 0);
}

TEST_F(DaemonEndToEnd, ReconnectsAndRegistersAgainAfterADrop) {
    auto run = Start(Daemon(Connected("steady")));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    const auto firstInstance = JsonNode::Parse(server_.CallsNamed("DaemonConnect")[0].Arguments[0]);

    EXPECT_EQ(server_.DropConnections(), 1u);
    const auto second = server_.WaitForCall("DaemonConnect", 2, 30s);
    ASSERT_TRUE(second) << "no registration after the drop";
    EXPECT_EQ(JsonNode::Parse(second->Arguments[0]).Find("instance_id")->AsString(),
              firstInstance.Find("instance_id")->AsString());

    EXPECT_GE(server_.CloseConnections(std::string("server restarting"), true), 1u);
    EXPECT_TRUE(server_.WaitForCall("DaemonConnect", 3, 30s)) << "no registration after a close";

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("steady"), SIGTERM), 0);
    EXPECT_EQ(Finish(run).Exit.ExitCode, 0);
    EXPECT_TRUE(server_.ProtocolErrors().empty());
}

TEST_F(DaemonEndToEnd, ReconnectsAfterTheServerRestarts) {
    auto run = Start(Daemon(Connected("restart")));
    ASSERT_TRUE(server_.WaitForCall("DaemonConnect", 1, 20s));
    const auto port = server_.Port();
    Velmorant::Tests::Support::Await(server_.StopAsync(), pool_);

    FakeTessarineServer restarted(pool_.get_executor());
    restarted.Start(port);
    const auto registration = restarted.WaitForCall("DaemonConnect", 1, 60s);
    EXPECT_TRUE(registration) << "no registration with the restarted server";

    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("restart"), SIGTERM), 0);
    EXPECT_EQ(Finish(run).Exit.ExitCode, 0);
    Velmorant::Tests::Support::Await(restarted.StopAsync(), pool_);
}

TEST_F(DaemonEndToEnd, StopDuringTheFirstConnectionExitsWithZero) {
    server_.RefuseConnections(1000);
    auto run = Start(Daemon(Connected("early")));
    // The lock (and the pid file) is taken before the first negotiate.
    ASSERT_TRUE(server_.WaitForRestRequest(Velmorant::Tests::FakeServer::RestEndpoint::Negotiate, 1, 20s));
    ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("early"), SIGTERM), 0);
    const auto result = Finish(run);
    EXPECT_EQ(result.Exit.ExitCode, 0) << result.StandardError;
    EXPECT_FALSE(fs::exists(DaemonsFolder() / "early.pid"));
}

// A stop while the configuration is still being read, the host not yet listening, or the first
// connection under way is an ordinary stop.
TEST_F(DaemonEndToEnd, ATerminationSignalAtAnyMomentOfTheStartExitsWithZero) {
    const std::vector<std::string> environment{
        "HOME=" + home_.string(), "VELMORANT_CONFIG_DIR=" + (home_ / "cfg").string(), "PATH=/usr/bin:/bin"};
    for (const auto delay : {0ms, 0ms, 0ms, 10ms, 50ms, 150ms, 300ms}) {
        SCOPED_TRACE(delay.count());
        const pid_t pid = SpawnDirectly(Connected("prompt"), environment);
        ASSERT_GT(pid, 0);
        int status = 0;
        pid_t ended = 0;
        (void)Velmorant::Tests::Support::WaitUntil(
            [&] {
                if (MainHasBegun(pid)) return true;
                ended = waitpid(pid, &status, WNOHANG);
                return ended != 0;
            },
            30s, 200us);
        ASSERT_EQ(ended, 0) << "the daemon ended before it was signalled";
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A registration after a reconnect reads a large repository file while the stop arrives; what it
// still touches must outlive the runner (AddressSanitizer makes any use after free exit 1).
TEST_F(DaemonEndToEnd, AStopDuringTheReRegistrationAfterADropExitsWithZero) {
    std::string repos = "[";
    for (int i = 0; i < 5000; ++i)
        repos += (i > 0 ? "," : "") + std::string(R"({"path":"/src/repository-)") + std::to_string(i) +
                 R"(","last_used":"2024-01-01T00:00:00Z"})";
    repos += "]";
    fs::create_directories(home_ / "cfg");
    std::ofstream(home_ / "cfg" / "repos.json") << repos;

    std::size_t handshakes = 0;
    for (const auto delay : {0ms, 20ms, 40ms, 80ms}) {
        SCOPED_TRACE(delay.count());
        const auto registrations = server_.CallsNamed("DaemonConnect").size();
        auto run = Start(Daemon(Connected("busy")));
        ASSERT_TRUE(server_.WaitForCall("DaemonConnect", registrations + 1, 30s));
        EXPECT_EQ(server_.DropConnections(), 1u);
        ASSERT_TRUE(server_.WaitForHandshakes(handshakes + 2, 30s)) << "no reconnect after the drop";
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(Velmorant::Tests::Support::SignalDaemon(PidOf("busy"), SIGTERM), 0);
        const auto result = Finish(run);
        EXPECT_EQ(result.Exit.ExitCode, 0) << result.StandardError;
        EXPECT_EQ(result.StandardError.find("AddressSanitizer"), std::string::npos) << result.StandardError;
        handshakes += 2;
    }
}

}  // namespace
