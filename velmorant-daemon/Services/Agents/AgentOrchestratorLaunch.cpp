// AgentOrchestrator: the server's LaunchAgent, from its checks to the running agent and its
// reader, and the origin lookup of a review. Runs on the hub's serial command dispatch.
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <filesystem>

#include "Velmorant.Cli.Core/Commands/ReviewLaunchBuilder.hpp"
#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/text/Ascii.hpp"
#include "velmorant-daemon/Pty/NoopPtyProcess.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"
#include "velmorant-daemon/Services/Worktrees/GitRunner.hpp"
#include "velmorant-daemon/Services/Launchers/LaunchRefusedException.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"
#include "velmorant-daemon/Services/Repos/RepoMatcher.hpp"
#include "velmorant-daemon/Services/Hub/ServerInput.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::Async::CancelSource;

namespace {

constexpr std::string_view AllowedEfforts[] = {"low", "medium", "high", "max"};

bool IsAllowedEffort(std::string_view effort) {
    for (const auto allowed : AllowedEfforts)
        if (effort == allowed) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

std::vector<std::string> ListOf(const Core::List<Core::Text>& list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& item : *list)
            if (item) out.push_back(*item);
    return out;
}

AgentLeftovers LeftoversOf(const AgentInstance& agent) { return {agent.Id, agent.Worktree.Path, agent.McpConfigPath}; }

}  // namespace

bool AgentOrchestrator::IsAnnouncedProgram(std::string_view vendor, std::string_view cliPath) const {
    if (cliPath.empty() || cliPath.front() != '/' || ServerInput::HoldsNul(cliPath)) return false;
    const auto& announced = config_->SupportedVendors;
    return !announced || std::find(announced->begin(), announced->end(), vendor) != announced->end();
}

asio::awaitable<std::vector<std::string>> AgentOrchestrator::DownloadAttachmentsAsync(std::string folder,
                                                                                      std::vector<std::string> ids) {
    co_return co_await attachments_.DownloadAttachmentsAsync(std::move(folder), std::move(ids), cancel_.Token());
}

asio::awaitable<void> AgentOrchestrator::RunLauncherCleanupAsync(IHostedAgentLauncher& launcher,
                                                                 const AgentInstance& agent, std::string_view step) {
    const auto leftovers = LeftoversOf(agent);
    try {
        co_await Platform::Async::RunBlockingAsync([&launcher, &leftovers] { launcher.Cleanup(leftovers); });
    } catch (...) {
        LogCleanupStepFailed(logger_, std::current_exception(), step, agent.Id);
    }
}

asio::awaitable<void> AgentOrchestrator::HandleLaunchAgent(Core::LaunchAgentCommand command) {
    const std::string agentId = command.AgentId.value_or("");
    const std::string vendor = command.Vendor.value_or("");
    const bool isReview = command.Kind == Core::LaunchKind::Review;
    auto reject = [this, &agentId](std::string reason) { return hub_->LaunchFailedAsync(agentId, std::move(reason)); };

    if (!Vendors::IsKnown(vendor)) {
        co_await reject("Unknown vendor: " + vendor);
        co_return;
    }
    IHostedAgentLauncher* launcher = LauncherFor(vendor);
    if (launcher == nullptr) {
        co_await reject("No launcher registered for vendor: " + vendor);
        co_return;
    }
    if (auto refusal = launcher->RefusalFor(command.Kind)) {
        co_await reject(std::move(*refusal));
        co_return;
    }
    // Only a program fixed to its absolute path at start-up runs: a relative name (or a bare one
    // with an empty PATH element) would be looked up in the worktree, among the repository's files.
    if (const auto cliPath = launcher->CliPath(); !IsAnnouncedProgram(vendor, cliPath)) {
        co_await reject("No agent program was found at start-up for vendor " + vendor + ": " + cliPath);
        co_return;
    }
    if (auto problem = ServerInput::CheckLaunch(command)) {
        co_await reject(std::move(*problem));
        co_return;
    }
    const std::string repoPath = command.RepoPath.value_or("");

    Core::Text prompt = command.Prompt;
    Core::Text effort = command.Effort;
    std::optional<WorktreeInfo> worktree;
    std::optional<std::string> mcpConfigPath;
    std::shared_ptr<Pty::IPtyProcess> process;
    AgentPtr agent;
    std::exception_ptr failure;
    const auto token = cancel_.Token();
    try {
        if (ActiveCount() >= config_->MaxConcurrentAgents) {
            co_await reject("At max capacity (" + std::to_string(config_->MaxConcurrentAgents) + " agents)");
            co_return;
        }
        if (!config_->IsRepoAllowed(repoPath)) {
            co_await reject("Repo path not allowed: " + repoPath);
            co_return;
        }
        std::error_code ignored;
        if (repoPath.empty() || !std::filesystem::is_directory(repoPath, ignored)) {
            co_await reject("Repo path does not exist: " + repoPath);
            co_return;
        }
        if (isReview) {
            if (!command.Review) {
                co_await reject("Review launch missing PR info");
                co_return;
            }
            std::optional<std::string> origin;
            try {
                origin = co_await GitRunner(clock_).NormalizedOriginAsync(repoPath, options_.OriginLookupLimit, {});
            } catch (...) {
                // A git that cannot start leaves the folder without an origin, as one without git.
            }
            if (!origin) {
                co_await reject("No origin remote at " + repoPath);
                co_return;
            }
            const auto owner = command.Review->Owner.value_or("");
            const auto repo = command.Review->Repo.value_or("");
            const auto expected = std::string(GitHubHostName) + "/" + owner + "/" + repo;
            if (!Platform::Text::EqualsIgnoreCase(*origin, expected)) {
                co_await reject("Repo at " + repoPath + " no longer matches " + owner + "/" + repo +
                                " (origin: " + *origin + ")");
                co_return;
            }
        }
        if (effort && Platform::Text::EqualsIgnoreCase(*effort, "auto")) effort.reset();
        if (effort && !effort->empty() && !IsAllowedEffort(*effort)) {
            co_await reject("Invalid effort level: " + *effort);
            co_return;
        }
        if (command.Model && !command.Model->empty() && !ServerInput::IsUsableModel(*command.Model)) {
            co_await reject("Invalid model: " + *command.Model);
            co_return;
        }
        LogLaunching(logger_, agentId, repoPath, effort ? std::string_view(*effort) : std::string_view("default"),
                     command.Model ? std::string_view(*command.Model) : std::string_view("(null)"));

        std::optional<std::string> ref = command.BaseRef;
        if (isReview && command.Review) ref = "refs/pull/" + std::to_string(command.Review->PrNumber) + "/head";
        worktree = co_await worktrees_->CreateAsync(repoPath, std::nullopt, ref, token);

        if (const auto ids = ListOf(command.AttachmentIds); !ids.empty()) {
            std::vector<std::string> names;
            try {
                names = co_await DownloadAttachmentsAsync(worktree->Path, ids);
            } catch (...) {
                LogAttachmentDownloadFailed(logger_, std::current_exception(), agentId);
            }
            if (!names.empty()) {
                const std::string suffix = "\n\n[Attached files: " + Joined(names, ", ") + "]";
                prompt = prompt && !prompt->empty() ? *prompt + suffix : suffix.substr(2);
            }
        }

        std::optional<Core::Commands::ReviewLaunchBuilder::ReviewLaunch> reviewLaunch;
        if (isReview && command.Review) {
            reviewLaunch = co_await Core::Commands::ReviewLaunchBuilder::BuildAsync(
                config_->ServerUrl, command.Review->Owner.value_or(""), command.Review->Repo.value_or(""),
                command.Review->PrNumber);
        }
        const LauncherContext context{agentId, repoPath,      *worktree, prompt,         command.Model,
                                      effort,  command.Tools, isReview,  command.Review, reviewLaunch};

        std::optional<std::string> refusal;
        try {
            co_await Platform::Async::RunBlockingAsync([launcher, &context] { launcher->Prepare(context); });
        } catch (const LaunchRefusedException& e) {
            refusal = e.what();
        } catch (...) {
            LogPrepareSoftFailure(logger_, std::current_exception(), agentId);
        }
        if (refusal) {
            co_await reject(std::move(*refusal));
            try {
                co_await worktrees_->RemoveAsync(*worktree, true, {});
            } catch (...) {
            }
            co_return;
        }

        const auto launchArgs = launcher->BuildArgs(context);
        mcpConfigPath = launchArgs.McpConfigPath;

        Pty::PtyEnvironment environment{{"VELMORANT_RENDERED_AGENT", "1"}, {"VELMORANT_AGENT_ID", agentId}};
        if (!config_->ServerUrl.empty()) environment.emplace_back("VELMORANT_URL", config_->ServerUrl);
        if (bridge_)
            if (auto url = bridge_->BaseUrl()) environment.emplace_back("VELMORANT_DAEMON_URL", *url);
        if (isReview && command.Review)
            environment.emplace_back("VELMORANT_REVIEW_PR", std::to_string(command.Review->PrNumber));

        const auto cliPath = launcher->CliPath();
        process =
            ptyFactory_->Spawn(cliPath, launchArgs.Args, worktree->Path, environment,
                               static_cast<std::uint16_t>(InitialColumns), static_cast<std::uint16_t>(InitialRows));
        LogAgentSpawned(logger_, agentId, process->Pid(), worktree->Path, cliPath);
        co_await worktrees_->RecordProcessAsync(worktree->Path, process->Pid());

        agent = std::make_shared<AgentInstance>(agentId, prompt, command.Model, effort, repoPath, vendor, process,
                                                *worktree, CancelSource(), clock_);
        agent->McpConfigPath = mcpConfigPath;
        agent->Relay = TerminalOutputRelay::Create(
            agent->OutputBuffer,
            [hub = hub_, agentId](std::string base64) {
                return hub->SendTerminalOutputAsync(agentId, std::move(base64));
            },
            [hub = hub_] { return hub->ConnectionLosses(); }, executor_, logger_);
        // A disposal that began meanwhile has taken its snapshot already: nothing would end this agent.
        token.ThrowIfCancellationRequested();
        if (auto replaced = Store(agent)) {
            // A stop of the old run is under way and would end its session after its wait, when the
            // retirement below has already claimed that end: the old run's end goes out now, before
            // the server hears of the new run under the same id.
            if (replaced->IsStopClaimed()) co_await EndSessionAsync(replaced);
            StartInBackground([self = shared_from_this(), replaced] { return self->RetireAsync(replaced); },
                              "retiring a replaced agent");
        }

        co_await hub_->AgentRegisteredAsync(agentId, prompt, command.Model, effort, repoPath);
        hub_->AppendAgentRunEventAsync(agentId, std::make_shared<const Core::AgentRunStarted>(Core::AgentRunStarted{
                                                    prompt, command.Model, effort, repoPath, worktree->Path, vendor}));

        StartInBackground(
            [self = shared_from_this(), repoPath, agentId]() -> asio::awaitable<void> {
                try {
                    co_await self->options_.RecordRepoUse(repoPath);
                    co_await self->hub_->UpdateRepoPathsAsync();
                } catch (...) {
                    LogRepoPathPersistFailed(self->logger_, std::current_exception(), agentId);
                }
            },
            "repository update");
        StartInBackground([self = shared_from_this(), agent] { return self->ReadAgentOutputAsync(agent); },
                          "output reader");
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    LogLaunchFailed(logger_, failure, agentId);
    if (agent) {
        // Spawned and recorded: this launch ends its own program and drops its own record; the
        // server never registered it, so no AgentUnregistered.
        agent->TryEnd(AgentStatus::Failed);
        if (agent->TryClaimCleanup()) {
            RemoveIfSame(agent);
            agent->ReadCts.Cancel();
            try {
                co_await agent->Process->DisposeAsync();
            } catch (...) {
                LogCleanupStepFailed(logger_, std::current_exception(), "disposing process", agentId);
            }
            co_await RunLauncherCleanupAsync(*launcher, *agent, "launcher.Cleanup (failed-launch)");
        }
    } else if (worktree) {
        if (process) {
            try {
                co_await process->DisposeAsync();
            } catch (...) {
            }
        }
        AgentInstance temporary(agentId, prompt, command.Model, effort, repoPath, vendor, NoopPtyProcess::Instance(),
                                *worktree, CancelSource(), clock_);
        temporary.McpConfigPath = mcpConfigPath;
        co_await RunLauncherCleanupAsync(*launcher, temporary, "launcher.Cleanup (failed-launch)");
    }
    if (worktree) {
        try {
            co_await worktrees_->RemoveAsync(*worktree, true, {});
        } catch (...) {
        }
    }
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    co_await hub_->LaunchFailedAsync(agentId, message);
}

}  // namespace Velmorant::Cli::Daemon::Services
