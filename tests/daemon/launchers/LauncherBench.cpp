// The claude launcher's Prepare on a fresh worktree with a 1 MB ~/.claude.json, beside the bare
// cost of what it must do to that file (read, parse, render, replace), in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/AtomicFile.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/TempFolder.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"
#include "velmorant-daemon/Services/Launchers/AgentJsonFile.hpp"
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"

namespace fs = std::filesystem;
using namespace Velmorant::Cli::Daemon;
using Platform::Json::JsonNode;

namespace {

Velmorant::Tests::Support::TempFolder folder;
std::string home;
std::string source;

// About 1 MB of the shapes a long-used ~/.claude.json holds: many projects with history and tools.
std::string MakeUserConfig() {
    std::string json = R"({"numStartups": 412, "oauthAccount": {"emailAddress": "me@example.invalid"}, "projects": {)";
    json +=
        "\"" + source +
        R"(": {"mcpServers": {"db": {"command": "db-server", "args": ["--port", "5432"], "env": {"T": "x"}}}, "hasTrustDialogAccepted": true})";
    for (int i = 0; json.size() < 1'000'000; ++i) {
        json += ",\"/home/me/src/project-" + std::to_string(i) +
                R"j(": {"allowedTools": ["Bash(npm test)", "Read"], "history": [)j";
        for (int h = 0; h < 8; ++h) {
            json += std::string(h ? "," : "") +
                    R"({"display": "refactor the parser and keep the number text 1.50", "pastedContents": {}})";
        }
        json += R"(], "lastCost": 0.1234, "lastDuration": 81234, "hasTrustDialogAccepted": false})";
    }
    return json + "}}";
}

void SetUpHome() {
    home = folder.Path().string();
    source = home + "/src/project";
    fs::create_directories(source + "/.claude/commands");
    std::ofstream(source + "/.claude/settings.json") << R"({"permissions": {"allow": ["Read"]}})";
    std::ofstream(source + "/.claude/commands/review.md") << "Review the change.";
    fs::create_directories(home + "/.claude/projects");
    std::ofstream(home + "/.claude.json") << MakeUserConfig();
}

void ClaudePrepare(benchmark::State& state) {
    DaemonConfig config;
    Platform::Log::LoggerFactory factory;
    Services::ClaudeLauncher launcher(
        config,
        Velmorant::Cli::Core::PathHelpers(std::make_shared<Velmorant::Cli::Core::UserEnvironment>(
            Velmorant::Cli::Core::UserEnvironment::Variables{{"HOME", home}})),
        factory.CreateLogger(Services::ClaudeLauncher::LogCategory));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Services::LauncherContext context;
        context.AgentId = "agent-" + std::to_string(n);
        context.SourceRepoPath = source;
        context.Worktree.Path = source + "/.tessarine/worktrees/agent-" + std::to_string(n++);
        fs::create_directories(context.Worktree.Path);
        context.Tools = Velmorant::Cli::Core::MakeList<Velmorant::Cli::Core::Text>({"Bash(npm test)", "Edit"});
        state.ResumeTiming();
        launcher.Prepare(context);
    }
    state.counters["user_file_bytes"] = static_cast<double>(fs::file_size(home + "/.claude.json"));
}

// What any trust step must pay on that file: read, parse, add one entry, render, replace.
void UserFileRoundTrip(benchmark::State& state) {
    const std::string path = home + "/.claude.json";
    int n = 0;
    for (auto _ : state) {
        JsonNode document = Services::AgentJsonFile::Parse(*Services::AgentConfigFile::ReadText(path));
        document.Find("projects")->Set("/bench/" + std::to_string(n++), JsonNode::MakeObject());
        Platform::Fs::WriteFileAtomically(path, Services::AgentJsonFile::Render(document));
    }
}

BENCHMARK(ClaudePrepare)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(UserFileRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    SetUpHome();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
