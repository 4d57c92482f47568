// An agent end to end on the real parts beneath it: the fake agent on a real pseudo-terminal in a
// real worktree, typed into, pressed keys, resized, asking the permission bridge through its hook,
// stopped, reaped, and its worktree and branch removed without a trace.
#include "daemon/pty/PtyTestSupport.hpp"
#include "daemon/worktrees/GitTestSupport.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Agents/SpecialKeyMap.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Tests::Worktrees {
namespace {

namespace asio = boost::asio;
using Cli::Daemon::DaemonConfig;
using Cli::Daemon::Pty::Testing::AgentRecord;
using Cli::Daemon::Pty::Testing::FakeClaude;
using Cli::Daemon::Pty::Testing::OutputReader;
using Cli::Daemon::Pty::Testing::ReapedWithin;
using Cli::Daemon::Pty::Unix::UnixPtyProcess;
using Cli::Daemon::Services::LocalPermissionBridge;
using Cli::Daemon::Services::SpecialKeyMap;
using Cli::Daemon::Services::WorktreeManager;
using Cli::Daemon::Services::WorktreeManagerOptions;

class AllowingServer final : public Cli::Daemon::Services::IPermissionRequester {
public:
    asio::awaitable<Cli::Core::PermissionDecision> RequestPermissionAsync(Cli::Core::Text sessionId, Cli::Core::Text,
                                                                          Cli::Core::RawJson, Cli::Core::RawJson,
                                                                          Platform::Async::CancelToken) override {
        co_return Cli::Core::PermissionDecision{"allow-" + sessionId.value_or(""), std::nullopt, std::nullopt};
    }
};

class AgentInWorktree : public GitFixture {};

TEST_F(AgentInWorktree, RunsTypedIntoResizedAskedAndStoppedLeavingNothing) {
    DaemonConfig config;
    config.WorktreeRoot = Sub("root");
    Platform::Log::LoggerFactory loggers;
    fs::create_directories(Sub("daemons"));
    WorktreeManager worktrees(config, loggers.CreateLogger(WorktreeManager::LogCategory),
                              Platform::Async::SystemClock::Instance(),
                              WorktreeManagerOptions{.JournalPath = Sub("daemons/laptop.worktrees")});
    LocalPermissionBridge bridge(std::make_shared<AllowingServer>(),
                                 loggers.CreateLogger(LocalPermissionBridge::LogCategory),
                                 Platform::Async::SystemClock::Instance());
    Await(bridge.StartAsync({}));

    const auto worktree = Await(worktrees.CreateAsync(repo_, std::nullopt, std::nullopt, {}));
    auto agent = UnixPtyProcess::Spawn(FakeClaude, {"--print", "a prompt"}, worktree.Path,
                                       {{"FAKE_AGENT_SCENARIO", "echo"},
                                        {"FAKE_AGENT_RECORD", Sub("record.txt")},
                                        {"VELMORANT_DAEMON_URL", *bridge.BaseUrl()},
                                        {"FAKE_AGENT_PERMISSION_BODY", R"({"session_id":"s-1","tool_name":"Bash"})"}},
                                       120, 40, Platform::Async::SystemClock::Instance());
    const pid_t pid = agent->Pid();
    OutputReader reader(*agent);
    ASSERT_TRUE(reader.ReadUntil("READY"));
    const auto record = AgentRecord::Read(Sub("record.txt"));
    EXPECT_EQ(record.Values.at("cwd"), fs::canonical(worktree.Path).string());
    EXPECT_EQ(record.Values.at("winsize"), "40 120");

    const auto enter = SpecialKeyMap::ToBytes("Enter");
    Await(agent->WriteAsync(std::string("hello")));
    Await(agent->WriteAsync(std::vector<std::uint8_t>(enter.begin(), enter.end())));
    EXPECT_TRUE(reader.ReadUntil("ECHO:hello"));
    agent->Resize(100, 30);
    EXPECT_TRUE(reader.ReadUntil("SIZE 30 100"));
    Await(agent->WriteAsync(std::string("perm\r")));
    EXPECT_TRUE(reader.ReadUntil(R"(PERMISSION:{"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
                                 R"("decision":{"behavior":"allow-s1"}}})"));

    ExitByTyping(*agent, reader);
    EXPECT_TRUE(ReapedWithin(pid));

    Await(worktrees.RemoveAsync(worktree, true, {}));
    EXPECT_FALSE(fs::exists(worktree.Path));
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(worktree.Path), std::string::npos);
    Await(bridge.DisposeAsync());
}

}  // namespace
}  // namespace Velmorant::Tests::Worktrees
