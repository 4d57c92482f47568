// One worktree created and removed through WorktreeManager (journal included) against the same git
// worktree add, worktree remove and branch -D commands spawned directly, side by side on one
// repository of a few hundred files.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/Await.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/TempFolder.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Velmorant::Cli::Daemon::DaemonConfig;
using Velmorant::Cli::Daemon::Services::WorktreeManager;

void Spawn(const std::string& folder, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"git", "-C", folder};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start git");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("git failed");
}

// A repository with 300 small files in 30 folders, made once per process.
struct Repository {
    Velmorant::Tests::Support::TempFolder Temp;
    const fs::path Folder = Temp.Path();
    Repository() {
        std::ofstream(Folder / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@test.invalid\n";
        ::setenv("GIT_CONFIG_GLOBAL", (Folder / "gitconfig").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        const auto repo = (Folder / "repo").string();
        fs::create_directories(repo);
        Spawn(repo, {"init", "-q"});
        for (int d = 0; d < 30; ++d) {
            fs::create_directories(Folder / "repo" / ("dir" + std::to_string(d)));
            for (int f = 0; f < 10; ++f)
                std::ofstream(Folder / "repo" / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"))
                    << std::string(2000, static_cast<char>('a' + f));
        }
        Spawn(repo, {"add", "-A"});
        Spawn(repo, {"commit", "-q", "-m", "bench"});
    }
    std::string Repo() const { return (Folder / "repo").string(); }
};

Repository& Shared() {
    static Repository repository;
    return repository;
}

void BM_WorktreeManagerCreateAndRemove(benchmark::State& state) {
    auto& repository = Shared();
    DaemonConfig config;
    Platform::Log::LoggerFactory loggers;
    WorktreeManager manager(config, loggers.CreateLogger(WorktreeManager::LogCategory),
                            Platform::Async::SystemClock::Instance(),
                            {.JournalPath = repository.Folder / "bench.worktrees"});
    const auto executor = Platform::Async::SharedExecutor();
    for (auto _ : state) {
        auto worktree = Velmorant::Tests::Support::Start(
                            manager.CreateAsync(repository.Repo(), std::nullopt, std::nullopt, {}), executor)
                            .get();
        Velmorant::Tests::Support::Await(manager.RemoveAsync(std::move(worktree), true, {}), executor);
    }
}
BENCHMARK(BM_WorktreeManagerCreateAndRemove)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_GitWorktreeCommandsDirectly(benchmark::State& state) {
    auto& repository = Shared();
    const auto repo = repository.Repo();
    for (auto _ : state) {
        const auto name = "agent-" + Platform::Fs::NewRandomId().substr(0, 14);
        const auto path = repo + "/.tessarine/worktrees/" + name;
        const auto branch = "tessarine/" + name;
        Spawn(repo, {"worktree", "add", "-b", branch, "--", path});
        Spawn(repo, {"worktree", "remove", "--force", "--", path});
        Spawn(repo, {"branch", "-D", "--", branch});
    }
}
BENCHMARK(BM_GitWorktreeCommandsDirectly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
