// The orchestrator's launch against the fake server: every refusal with its reason, a launch to
// "Running" on a real terminal in a real worktree, and the failures after the spawn.
#include "daemon/agents/OrchestratorTestSupport.hpp"

#include <fstream>

#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpClient.hpp"

namespace Velmorant::Tests::Orchestrator {
namespace {

class AgentOrchestratorLaunch : public OrchestratorFixture {};

struct Refusal {
    const char* Name;
    std::function<void(OrchestratorFixture::Launch&, Cli::Daemon::DaemonConfig&, bool& withCodex)> Arrange;
    std::function<std::string(const std::string& repo, const std::string& plain)> Reason;
};

TEST_F(AgentOrchestratorLaunch, RefusesEachCheckWithItsReasonAndLeavesNothing) {
    // A repository whose origin names another GitHub repository, for the review checks.
    const auto plain = Sub("plain");
    fs::create_directories(plain);
    Worktrees::Git(plain, {"init", "-q"});
    const auto withOrigin = Sub("with-origin");
    fs::create_directories(withOrigin);
    Worktrees::Git(withOrigin, {"init", "-q"});
    Worktrees::Git(withOrigin, {"remote", "add", "origin", "https://github.com/other/thing.git"});
    const std::string review = R"(,"review":{"owner":"acme","repo":"widget","pr_number":42})";
    // Folders a path cut at its NUL would name: neither may lose a byte.
    const auto victim = Sub("victim");
    fs::create_directories(victim);
    Worktrees::WriteText(fs::path(victim) / "precious.txt", "keep me");
    const std::string nul(1, '\0');

    const std::vector<Refusal> cases = {
        {"vendor in other letter case", [](auto& l, auto&, bool&) { l.Vendor = "Claude"; },
         [](auto&, auto&) { return std::string("Unknown vendor: Claude"); }},
        {"empty vendor", [](auto& l, auto&, bool&) { l.Vendor = ""; },
         [](auto&, auto&) { return std::string("Unknown vendor: "); }},
        {"no launcher",
         [](auto& l, auto&, bool& codex) {
             l.Vendor = "codex";
             codex = false;
         },
         [](auto&, auto&) { return std::string("No launcher registered for vendor: codex"); }},
        {"codex review, even when full",
         [&](auto& l, auto& c, bool&) {
             l.Vendor = "codex";
             l.Kind = "Review";
             l.Extra = review;
             c.MaxConcurrentAgents = 0;
         },
         [](auto&, auto&) { return std::string("PR review for Codex is not yet supported"); }},
        {"full", [](auto&, auto& c, bool&) { c.MaxConcurrentAgents = 0; },
         [](auto&, auto&) { return std::string("At max capacity (0 agents)"); }},
        {"not allowed", [](auto&, auto& c, bool&) { c.AllowedRepos = {"/nowhere/*"}; },
         [](auto& repo, auto&) { return "Repo path not allowed: " + repo; }},
        {"missing folder", [&](auto& l, auto&, bool&) { l.RepoPath = Sub("missing"); },
         [&](auto&, auto&) { return "Repo path does not exist: " + Sub("missing"); }},
        {"review without data", [](auto& l, auto&, bool&) { l.Kind = "Review"; },
         [](auto&, auto&) { return std::string("Review launch missing PR info"); }},
        {"review without origin",
         [&](auto& l, auto&, bool&) {
             l.Kind = "Review";
             l.Extra = review;
             l.RepoPath = plain;
         },
         [](auto&, auto& p) { return "No origin remote at " + p; }},
        {"review of another repository",
         [&](auto& l, auto&, bool&) {
             l.Kind = "Review";
             l.Extra = review;
             l.RepoPath = withOrigin;
         },
         [&](auto&, auto&) {
             return "Repo at " + withOrigin + " no longer matches acme/widget (origin: github.com/other/thing)";
         }},
        {"effort in other letter case", [](auto& l, auto&, bool&) { l.Effort = "High"; },
         [](auto&, auto&) { return std::string("Invalid effort level: High"); }},
        {"model read as an option", [](auto& l, auto&, bool&) { l.Model = "--dangerously-skip-permissions"; },
         [](auto&, auto&) { return std::string("Invalid model: --dangerously-skip-permissions"); }},
        {"model with a blank", [](auto& l, auto&, bool&) { l.Model = "sonnet --print"; },
         [](auto&, auto&) { return std::string("Invalid model: sonnet --print"); }},
        {"relative repository path", [](auto& l, auto&, bool&) { l.RepoPath = "work/repo"; },
         [](auto&, auto&) { return std::string("Repo path must be absolute: work/repo"); }},
        {"NUL after a plain folder", [&](auto& l, auto&, bool&) { l.RepoPath = victim + nul; },
         [](auto&, auto&) { return std::string("Launch refused: repo_path holds a NUL character"); }},
        {"NUL after a checkout", [&](auto& l, auto&, bool&) { l.RepoPath = repo_ + nul + "/x"; },
         [](auto&, auto&) { return std::string("Launch refused: repo_path holds a NUL character"); }},
        {"NUL in the prompt", [&](auto& l, auto&, bool&) { l.Prompt = "hello" + nul + "--model"; },
         [](auto&, auto&) { return std::string("Launch refused: prompt holds a NUL character"); }},
        {"NUL in an attachment id", [&](auto& l, auto&, bool&) { l.AttachmentIds = {"abcdefgh" + nul}; },
         [](auto&, auto&) { return std::string("Launch refused: attachment_ids holds a NUL character"); }},
        {"vendor not announced", [](auto&, auto& c, bool&) { c.SupportedVendors = std::vector<std::string>{"codex"}; },
         [](auto&, auto&) {
             return "No agent program was found at start-up for vendor claude: " + FakeAgentDir + "/claude";
         }},
    };

    auto orchestratorConfig = std::make_shared<Cli::Daemon::DaemonConfig>(*config);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        Launch launch;
        launch.AgentId = "refused-" + std::to_string(i);
        auto caseConfig = std::make_shared<Cli::Daemon::DaemonConfig>(*config);
        bool codexToo = true;
        cases[i].Arrange(launch, *caseConfig, codexToo);
        AgentOrchestrator::Launchers launchers{{"claude", claude}};
        if (codexToo) launchers.emplace("codex", codex);
        auto orchestrator = AgentOrchestrator::Create(
            caseConfig, HubPort(), worktrees, nullptr,
            std::make_shared<Cli::Daemon::Pty::Unix::UnixPtyProcessFactory>(Platform::Async::SystemClock::Instance()),
            nullptr, launchers, loggerFactory.CreateLogger(AgentOrchestrator::LogCategory), *orchestratorClock, options,
            stopping.Token());
        Cli::Core::LaunchAgentCommand command =
            Cli::Core::VelmorantJsonContext::Hub().LaunchAgentCommand().Deserialize(LaunchJson(launch));
        Run(orchestrator->HandleLaunchAgent(command));
        EXPECT_EQ(LaunchFailuresOf(launch.AgentId), std::vector<std::string>{cases[i].Reason(repo_, plain)});
        Run(orchestrator->DisposeAsync());
    }
    EXPECT_TRUE(server.CallsNamed("AgentRegistered").empty());
    EXPECT_TRUE(claude->Prepared().empty());
    EXPECT_EQ(WorktreeCount(), 0u);
    EXPECT_TRUE(AgentRecords().empty());
    EXPECT_EQ(Worktrees::ReadText(fs::path(victim) / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::is_directory(fs::path(repo_) / ".git"));
}

TEST_F(AgentOrchestratorLaunch, RunsOnlyAProgramFixedAtStartUpNeverOneOfTheRepository) {
    // The repository carries a program of the launcher's relative name; run, it leaves a mark.
    const auto mark = Sub("ran-from-the-repository");
    fs::create_directories(fs::path(repo_) / "bin");
    Worktrees::WriteText(fs::path(repo_) / "bin/claude", "#!/bin/sh\ntouch '" + mark + "'\nsleep 5\n");
    fs::permissions(fs::path(repo_) / "bin/claude", fs::perms::owner_all);
    Worktrees::Git(repo_, {"add", "bin/claude"});
    Worktrees::Git(repo_, {"commit", "-q", "-m", "a program of its own"});
    claude->Program = "bin/claude";

    Run(Orchestrator().HandleLaunchAgent(
        Cli::Core::VelmorantJsonContext::Hub().LaunchAgentCommand().Deserialize(LaunchJson({.AgentId = "relative"}))));
    EXPECT_EQ(LaunchFailuresOf("relative"),
              std::vector<std::string>{"No agent program was found at start-up for vendor claude: bin/claude"});
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(WorktreeCount(), 0u);
}

TEST_F(AgentOrchestratorLaunch, ARepositoryPathIsUsedInItsNormalForm) {
    LaunchRunning({.AgentId = "dots", .RepoPath = repo_ + "/./sub/../"});
    const auto registered = ArgumentsOf("AgentRegistered", "dots");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Find("repo_path")->AsString(), repo_);
    const auto agent = Orchestrator().TryGetAgent("dots");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->Worktree.SourceRepo, repo_);
}

// The environment lines of the fake agent's record, in the order the program saw them.
std::vector<std::string> OrderedEnvironment(const std::string& recordPath, const std::vector<std::string>& names) {
    std::vector<std::string> seen;
    std::ifstream in(recordPath);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("env ", 0) != 0) continue;
        const auto name = line.substr(4, line.find('=') - 4);
        if (std::find(names.begin(), names.end(), name) != names.end()) seen.push_back(line.substr(4));
    }
    return seen;
}

TEST_F(AgentOrchestratorLaunch, StartsTheAgentInAWorktreeAndRelaysItsOutputUntilStopped) {
    UseBridge();
    LaunchRunning({.AgentId = "a-1", .Scenario = "echo", .Effort = "AUTO"});
    ASSERT_TRUE(WaitForOutput("a-1", "READY"));

    const auto registered = ArgumentsOf("AgentRegistered", "a-1");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Find("prompt")->AsString(), "fake-scenario=echo");
    EXPECT_EQ(registered[0].Find("model")->AsString(), "sonnet");
    EXPECT_TRUE(registered[0].Find("effort")->IsNull()) << "auto means no effort";
    EXPECT_EQ(registered[0].Find("repo_path")->AsString(), repo_);
    EXPECT_EQ(logs->Named("LogLaunching").at(0).Message,
              "Launching agent a-1 for " + repo_ + " (effort=default, model=sonnet)");

    const auto agent = Orchestrator().TryGetAgent("a-1");
    ASSERT_TRUE(agent);
    EXPECT_EQ(Orchestrator().ActiveCount(), 1);
    EXPECT_EQ(Orchestrator().LiveAgentIds(), std::vector<std::string>{"a-1"});
    const auto worktree = agent->Worktree;
    EXPECT_TRUE(fs::is_directory(worktree.Path));
    EXPECT_EQ(worktree.Branch.rfind("tessarine/", 0), 0u);
    EXPECT_EQ(Worktrees::Git(worktree.Path, {"rev-parse", "HEAD"}), mainCommit_);

    auto record = RecordOf("a-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Values.at("cwd"), fs::canonical(worktree.Path).string());
    EXPECT_EQ(record->Values.at("winsize"), "40 120");
    EXPECT_EQ(record->Values.at("argv[1]"), "--print");
    std::string recordPath;
    for (const auto& entry : fs::directory_iterator(Sub("records")))
        if (entry.path().extension() == ".txt") recordPath = entry.path().string();
    ASSERT_EQ(record->Environment.count("VELMORANT_DAEMON_URL"), 1u);
    const auto daemonUrl = record->Environment.at("VELMORANT_DAEMON_URL");
    EXPECT_EQ(OrderedEnvironment(recordPath, {"VELMORANT_RENDERED_AGENT", "VELMORANT_AGENT_ID", "VELMORANT_URL",
                                              "VELMORANT_DAEMON_URL", "VELMORANT_REVIEW_PR"}),
              (std::vector<std::string>{"VELMORANT_RENDERED_AGENT=1", "VELMORANT_AGENT_ID=a-1",
                                        "VELMORANT_URL=" + server.BaseUrl(), "VELMORANT_DAEMON_URL=" + daemonUrl}));
    EXPECT_EQ(record->Environment.at("VELMORANT_DAEMON_URL").rfind("http://127.0.0.1:", 0), 0u);

    const auto prepared = claude->Prepared();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].Worktree, worktree);
    EXPECT_FALSE(prepared[0].Effort);
    ASSERT_TRUE(prepared[0].Tools);
    EXPECT_EQ(prepared[0].Tools->at(0), "Read");
    EXPECT_TRUE(Support::WaitUntil([&] { return !EventsOf("a-1").empty(); }, 20s));
    EXPECT_EQ(EventsOf("a-1").at(0),
              R"(AgentRunStarted {"prompt":"fake-scenario=echo","model":"sonnet","effort":null,"repo_path":")" + repo_ +
                  R"(","worktree_path":")" + worktree.Path + R"(","vendor":"claude"})");
    EXPECT_TRUE(Support::WaitUntil([&] { return !server.CallsNamed("DaemonUpdateRepoPaths").empty(); }, 20s));

    ASSERT_EQ(server.Send("StopAgent", {"\"a-1\""}), 1u);
    ASSERT_TRUE(Gone("a-1"));
    EXPECT_NE(OutputOf("a-1").find("BYE"), std::string::npos);
    EXPECT_EQ(StatusesOf("a-1"), (std::vector<std::string>{"Running", "Completed"}));
    EXPECT_EQ(SessionEndsOf("a-1"), std::vector<std::string>{"agent_stopped"});
    EXPECT_EQ(UnregistrationsOf("a-1"), 1u);
    EXPECT_TRUE(logs->Named("LogGracefulExitTimedOut").empty());
    EXPECT_TRUE(Support::WaitUntil([&] { return EventsOf("a-1").size() >= 2; }, 20s));
    EXPECT_EQ(EventsOf("a-1").at(1), R"(AgentRunStopped {"reason":"user","exit_code":null})");
    EXPECT_EQ(claude->Cleaned(),
              (std::vector<Cli::Daemon::Services::AgentLeftovers>{{"a-1", worktree.Path, std::nullopt}}));
    EXPECT_FALSE(fs::exists(worktree.Path));
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(Orchestrator().ActiveCount(), 0);
    EXPECT_EQ(recordedRepos, std::vector<std::string>{repo_});
}

TEST_F(AgentOrchestratorLaunch, LeavesOutTheServerAndBridgeUrlsThatDoNotExist) {
    config->ServerUrl.clear();
    LaunchRunning({.AgentId = "bare", .Scenario = "echo"});
    auto record = RecordOf("bare");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Environment.count("VELMORANT_URL"), 0u);
    EXPECT_EQ(record->Environment.count("VELMORANT_DAEMON_URL"), 0u);
    EXPECT_EQ(record->Environment.at("VELMORANT_RENDERED_AGENT"), "1");
}

TEST_F(AgentOrchestratorLaunch, MissingCodexHooksAreReportedAndTheWorktreeRemoved) {
    codex->OnPrepare = [](const auto&) {
        throw Cli::Daemon::Services::CodexHooksNotInstalledException("Codex hooks are not installed.");
    };
    SendLaunch({.AgentId = "c-1", .Vendor = "codex"});
    ASSERT_TRUE(Support::WaitUntil([&] { return !LaunchFailuresOf("c-1").empty(); }, 20s));
    EXPECT_EQ(LaunchFailuresOf("c-1"), std::vector<std::string>{"Codex hooks are not installed."});
    EXPECT_TRUE(Support::WaitUntil([&] { return WorktreeCount() == 0; }, 20s));
    EXPECT_TRUE(codex->Cleaned().empty());
    EXPECT_FALSE(Orchestrator().TryGetAgent("c-1"));
    EXPECT_TRUE(AgentRecords().empty());
}

TEST_F(AgentOrchestratorLaunch, ASoftPrepareFailureIsLoggedAndTheLaunchGoesOn) {
    claude->OnPrepare = [](const auto&) { throw std::runtime_error("settings file is read-only"); };
    LaunchRunning({.AgentId = "soft"});
    EXPECT_EQ(logs->Named("LogPrepareSoftFailure").at(0).Message,
              "Launcher Prepare soft-failure for agent soft (continuing)");
}

TEST_F(AgentOrchestratorLaunch, AFailureAfterTheSpawnEndsTheProgramAndUndoesTheLaunch) {
    server.QueueAnswer("AgentRegistered", FakeServer::HubAnswer::Error("registration refused"));
    claude->McpConfigPath = Sub("mcp.json");
    SendLaunch({.AgentId = "late-fail"});
    ASSERT_TRUE(Support::WaitUntil([&] { return !LaunchFailuresOf("late-fail").empty(); }, 20s));
    EXPECT_NE(LaunchFailuresOf("late-fail").at(0).find("registration refused"), std::string::npos);
    EXPECT_FALSE(Orchestrator().TryGetAgent("late-fail"));
    EXPECT_EQ(Orchestrator().ActiveCount(), 0);
    EXPECT_TRUE(Support::WaitUntil([&] { return WorktreeCount() == 0; }, 20s));
    const auto cleaned = claude->Cleaned();
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].AgentId, "late-fail");
    EXPECT_EQ(cleaned[0].McpConfigPath, Sub("mcp.json"));
    EXPECT_EQ(logs->Named("LogCleanupStepFailed").size(), 0u);
    EXPECT_EQ(UnregistrationsOf("late-fail"), 0u);
    // The program is gone too: the fixture's tear-down finds no process of this test.
}

TEST_F(AgentOrchestratorLaunch, ASecondLaunchUnderALiveIdRetiresTheFirstAgentOnly) {
    LaunchRunning({.AgentId = "twice"});
    const auto first = Orchestrator().TryGetAgent("twice");
    ASSERT_TRUE(first);
    const auto firstPid = first->Process->Pid();
    const auto firstWorktree = first->Worktree.Path;

    SendLaunch({.AgentId = "twice"});
    ASSERT_TRUE(Support::WaitUntil([&] { return ArgumentsOf("AgentRegistered", "twice").size() == 2; }, 20s));
    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            auto current = Orchestrator().TryGetAgent("twice");
            return current && current != first && !fs::exists(firstWorktree);
        },
        20s));
    EXPECT_TRUE(Cli::Daemon::Pty::Testing::ReapedWithin(firstPid));
    const auto second = Orchestrator().TryGetAgent("twice");
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::is_directory(second->Worktree.Path));
    EXPECT_TRUE(second->IsLive());
    EXPECT_EQ(UnregistrationsOf("twice"), 0u) << "the server's id names the new agent";

    // The new agent still answers.
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"twice","text":"still here","attachment_ids":[]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("twice", "ECHO:still here"));
}

TEST_F(AgentOrchestratorLaunch, AReviewStartsFromThePullRequestHeadAndNamesItToTheAgent) {
    // The origin looks like the GitHub repository (scp form, other letter case, ".git") while every
    // other git call reaches the local bare origin.
    const auto shim = Sub("shim");
    fs::create_directories(shim);
    Worktrees::WriteText(
        fs::path(shim) / "git",
        "#!/bin/sh\n"
        "if [ \"$1 $2 $3\" = \"remote get-url origin\" ]; then echo git@github.com:Acme/Widget.git; exit 0; fi\n"
        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(fs::path(shim) / "git", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (shim + ":" + path).c_str(), 1);

    LaunchRunning({.AgentId = "review",
                   .Kind = "Review",
                   .Extra = R"(,"review":{"owner":"acme","repo":"widget","pr_number":42})"});
    ::setenv("PATH", path.c_str(), 1);
    const auto agent = Orchestrator().TryGetAgent("review");
    ASSERT_TRUE(agent);
    EXPECT_EQ(Worktrees::Git(agent->Worktree.Path, {"rev-parse", "HEAD"}), pullRequestCommit_);
    const auto record = RecordOf("review");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Environment.at("VELMORANT_REVIEW_PR"), "42");
    const auto prepared = claude->Prepared();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_TRUE(prepared[0].IsReview);
    ASSERT_TRUE(prepared[0].ReviewLaunch);
    // The recording launcher does not clean up what the review set-up made for the real one.
    fs::remove(prepared[0].ReviewLaunch->McpConfigPath);
}

TEST_F(AgentOrchestratorLaunch, NamesTheDownloadedAttachmentsInThePromptAndInTypedInput) {
    options.AttachmentClients =
        [](std::string, Platform::Async::CancelToken) -> asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> {
        co_return std::make_unique<Platform::Http::HttpClient>(Platform::Async::SharedExecutor(),
                                                               Platform::Async::SystemClock::Instance());
    };
    server.SetAttachment("att-0001x", "first file");
    server.SetAttachment("att-0002y", "second file");
    // An empty prompt with attachments starts with the list itself.
    LaunchRunning({.AgentId = "att", .Prompt = "", .AttachmentIds = {"att-0001x", "missing-1"}});
    const auto registered = ArgumentsOf("AgentRegistered", "att");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Find("prompt")->AsString(), "[Attached files: .attached/attachment-att-0001]");
    const auto worktree = Orchestrator().TryGetAgent("att")->Worktree.Path;
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".attached/attachment-att-0001"), "first file");
    EXPECT_EQ(logs->Named("LogAttachmentNotFound").size(), 1u);

    // Typed input keeps its empty text: the list comes after two line feeds.
    ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":"att","text":"","attachment_ids":["att-0002y"]})"}), 1u);
    EXPECT_TRUE(WaitForOutput("att", "\r\nECHO:[Attached files: .attached/attachment-att-0002]\r\n"));
    const auto output = OutputOf("att");
    std::size_t emptyLines = 0;
    for (auto at = output.find("ECHO:\r\n"); at != std::string::npos; at = output.find("ECHO:\r\n", at + 1))
        ++emptyLines;
    EXPECT_EQ(emptyLines, 2u) << ::testing::PrintToString(output);
    EXPECT_EQ(Worktrees::ReadText(fs::path(worktree) / ".attached/attachment-att-0002"), "second file");
}

}  // namespace
}  // namespace Velmorant::Tests::Orchestrator
