// A daemon's stand-in for the leftover test: takes the name lock, makes one worktree of each mode
// through a journalled WorktreeManager, says "ready" and waits to be killed.
// Usage: worktree_leftover_child <daemon name> <repository> <plain folder>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <iostream>

#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/DaemonLock.hpp"
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

using namespace Velmorant::Cli::Daemon;

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    auto lock = DaemonLock::TryAcquire(Velmorant::Cli::Core::DaemonLockPaths(Velmorant::Cli::Core::PathHelpers(
                                           Velmorant::Cli::Core::UserEnvironment::FromProcess())),
                                       argv[1]);
    if (!lock) return 2;
    DaemonConfig config;
    Platform::Log::LoggerFactory loggers;
    Services::WorktreeManager manager(config, loggers.CreateLogger(Services::WorktreeManager::LogCategory),
                                      Platform::Async::SystemClock::Instance(),
                                      {.JournalPath = lock->WorktreeJournalPath()});
    auto create = [&](std::string source, std::optional<std::string> ref) {
        return boost::asio::co_spawn(Platform::Async::SharedExecutor(),
                                     manager.CreateAsync(std::move(source), std::nullopt, std::move(ref), {}),
                                     boost::asio::use_future)
            .get();
    };
    try {
        for (const auto& worktree :
             {create(argv[2], std::nullopt), create(argv[2], "refs/pull/42/head"), create(argv[3], std::nullopt)})
            std::cout << worktree.Path << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
}
