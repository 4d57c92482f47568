// Puts the fake judge (tests/fake-agents/fake-judge, an executable named "claude") first on PATH
// with a temporary HOME and a record folder, and reads back what each run recorded. Changes the
// process environment: create it before any thread starts a child, one per test process.
// Needs VELMORANT_FAKE_JUDGE_DIR, the folder of the fake's build.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/fs/RandomId.hpp"
#include "support/TempFolder.hpp"

namespace Velmorant::Tests {

class FakeJudgeEnvironment {
public:
    FakeJudgeEnvironment() {
        std::filesystem::create_directories(Record());
        std::filesystem::create_directories(Home());
        const char* path = std::getenv("PATH");
        Set("PATH", std::string(VELMORANT_FAKE_JUDGE_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        Set("HOME", Home().string());
        Set("FAKE_JUDGE_RECORD", Record().string());
        for (const char* name :
             {"FAKE_JUDGE_STDOUT", "FAKE_JUDGE_STDERR", "FAKE_JUDGE_EXIT", "FAKE_JUDGE_MODE", "FAKE_JUDGE_RETRO"})
            ::unsetenv(name);
    }
    FakeJudgeEnvironment(const FakeJudgeEnvironment&) = delete;
    FakeJudgeEnvironment& operator=(const FakeJudgeEnvironment&) = delete;

    static void Set(const char* name, const std::string& value) {
        if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
    }
    std::filesystem::path Root() const { return root_; }
    std::filesystem::path Home() const { return root_ / "home"; }
    std::filesystem::path Record() const { return root_ / "record"; }
    // The folders of a user whose home is Home(), for the code under test.
    Cli::Core::PathHelpers Paths() const {
        return Cli::Core::PathHelpers(std::make_shared<Cli::Core::UserEnvironment>(
            Cli::Core::UserEnvironment::Variables{{"HOME", Home().string()}}));
    }

    // The judge answers with this text on standard output.
    void AnswerWith(const std::string& stdoutText) {
        const auto file = root_ / ("answer-" + Platform::Fs::NewRandomId());
        std::ofstream(file, std::ios::binary) << stdoutText;
        Set("FAKE_JUDGE_STDOUT", file.string());
    }

    // What one run recorded, by file suffix ("argv", "cwd", "env", "stdin"); one entry per run.
    struct Run {
        std::vector<std::string> Argv;
        std::string Cwd;
        std::string Env;
        std::string Stdin;
    };
    std::vector<Run> Runs() const {
        std::map<std::string, Run> byPid;
        for (const auto& entry : std::filesystem::directory_iterator(Record())) {
            const auto name = entry.path().filename().string();
            const auto dot = name.find('.');
            if (dot == std::string::npos) continue;
            const std::string pid = name.substr(0, dot);
            const std::string kind = name.substr(dot + 1);
            const std::string text = Support::ReadWholeFile(entry.path());
            Run& run = byPid[pid];
            if (kind == "argv") {
                std::size_t start = 0;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] != '\0') continue;
                    run.Argv.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
            } else if (kind == "cwd") {
                run.Cwd = text;
            } else if (kind == "env") {
                run.Env = text;
            } else if (kind == "stdin") {
                run.Stdin = text;
            }
        }
        std::vector<Run> runs;
        for (auto& [pid, run] : byPid)
            if (!run.Argv.empty()) runs.push_back(std::move(run));
        return runs;
    }

private:
    Support::TempFolder folder_;
    const std::filesystem::path root_ = folder_.Path();
};

}  // namespace Velmorant::Tests
