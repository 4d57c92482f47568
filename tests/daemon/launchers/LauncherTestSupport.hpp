// A temporary home, a real git repository and a real worktree of it for the launcher tests, with
// the launchers' log entries recorded. The launchers see the temporary home through Paths(); git
// reads its configuration from the home's .gitconfig.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/services/TempHome.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Launchers/LauncherContext.hpp"

namespace Velmorant::Tests {

namespace fs = std::filesystem;

inline void RunShell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class LauncherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnv("GIT_CONFIG_GLOBAL", home_.Sub(".gitconfig"));
        WriteWholeFile(home_.Sub(".gitconfig"), "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        source_ = repos_.Sub("project");
        fs::create_directories(source_);
        RunShell("git -C " + source_ + " init -q -b main");
        WriteWholeFile(source_ + "/README.md", "project\n");
        RunShell("git -C " + source_ + " add README.md");
        RunShell("git -C " + source_ + " commit -q -m initial");
        factory_.SetMinimumLevel(Platform::Log::LogLevel::Trace);
        factory_.AddProvider(recorder_);
    }

    // A real git worktree on its own branch, as the worktree manager makes them.
    Cli::Daemon::Services::WorktreeInfo MakeWorktree(const std::string& name = "agent-0123456789abcd") {
        const std::string path = source_ + "/.tessarine/worktrees/" + name;
        RunShell("git -C " + source_ + " worktree add -q -b tessarine/" + name + " " + path);
        return {path, "tessarine/" + name, source_, false, std::nullopt};
    }

    Cli::Daemon::Services::LauncherContext Context(const Cli::Daemon::Services::WorktreeInfo& worktree) const {
        Cli::Daemon::Services::LauncherContext context;
        context.AgentId = "agent-1";
        context.SourceRepoPath = source_;
        context.Worktree = worktree;
        return context;
    }

    // The user's folders with HOME at the temporary home.
    Cli::Core::PathHelpers Paths() const { return Cli::Core::PathHelpers(environment_); }

    std::vector<Velmorant::Tests::Support::RecordedEntry> Entries(std::string_view eventName) const {
        std::vector<Velmorant::Tests::Support::RecordedEntry> found;
        for (auto& entry : recorder_->Entries()) {
            if (entry.EventName == eventName) found.push_back(entry);
        }
        return found;
    }
    std::vector<Velmorant::Tests::Support::RecordedEntry> Warnings() const {
        std::vector<Velmorant::Tests::Support::RecordedEntry> found;
        for (auto& entry : recorder_->Entries()) {
            if (entry.Level >= Platform::Log::LogLevel::Warning) found.push_back(entry);
        }
        return found;
    }

    TempFolder home_;
    const std::shared_ptr<Cli::Core::UserEnvironment> environment_ = EnvironmentAt(home_.Path());
    TempFolder repos_;
    std::string source_;
    Cli::Daemon::DaemonConfig config_;
    Platform::Log::LoggerFactory factory_;
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
};

}  // namespace Velmorant::Tests
