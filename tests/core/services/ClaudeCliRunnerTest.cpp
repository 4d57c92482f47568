// The headless claude runner against the fake judge first on PATH: argument list, folder,
// environment, answers, failures, the time limit and cancellation with the group kill, and the
// transcript fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"
#include "platform/async/AsyncTestSupport.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "support/FakeJudgeEnvironment.hpp"
#include "support/Stopwatch.hpp"

using namespace std::chrono_literals;
using Platform::Async::Testing::Await;
using Velmorant::Cli::Core::ClaudeCliResult;
using Velmorant::Cli::Core::ClaudeCliRunner;
using Velmorant::Cli::Core::ClaudePaths;
using Velmorant::Tests::FakeJudgeEnvironment;

namespace {

const char* const TwoModelAnswer =
    R"({"type":"result","result":"  the answer  ","session_id":"s-1","num_turns":2,"total_cost_usd":0.25,)"
    R"("modelUsage":{"model-a":{"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":3,"cacheCreationInputTokens":1},)"
    R"("model-b":{"inputTokens":20,"outputTokens":7,"cacheReadInputTokens":4}}})";

class ClaudeCliRunnerRun : public ::testing::Test {
protected:
    std::optional<ClaudeCliResult> Run(std::string prompt, std::optional<std::string> schema = std::nullopt,
                                       std::chrono::milliseconds limit = 30s, Platform::Async::CancelToken token = {}) {
        return Await(runner_.RunAsync(
            std::move(prompt), limit, [this](const std::string& line) { lines_.push_back(line); }, "sonnet", 3, true,
            std::move(schema), std::nullopt, std::nullopt, std::nullopt, token));
    }

    FakeJudgeEnvironment judge_;
    const ClaudeCliRunner runner_{ClaudePaths(judge_.Paths()), Platform::Async::SystemClock::Instance()};
    std::vector<std::string> lines_;
};

}  // namespace

TEST(ClaudeCliRunner, ParsesWhatThePrintModePrints) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> result;  // none: no answer
    };
    const Case cases[] = {
        {"plain text", "  just words \n", "just words"},
        {"result trimmed", R"({"result":"  hi  "})", "hi"},
        {"structured object as printed", R"({"result":"ignored","structured_output":{ "a" : [1, 2] }})",
         R"({ "a" : [1, 2] })"},
        {"structured array", R"({"structured_output":[ 1 ]})", "[ 1 ]"},
        {"structured string ignored", R"({"result":"r","structured_output":"s"})", "r"},
        {"structured null ignored", R"({"result":"r","structured_output":null})", "r"},
        {"blank result", R"({"result":"   "})", std::nullopt},
        {"a JSON scalar is plain text", "42", "42"},
        {"JSON without an answer", R"([1,2])", std::nullopt},
        {"broken JSON", R"({"result":)", std::nullopt},
        {"blank", " \n\t ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ClaudeCliRunner::ParseResponse(c.output);
        ASSERT_EQ(parsed.has_value(), c.result.has_value()) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->Result, *c.result) << c.name;
        }
    }
    // Plain text is never taken from a failing exit.
    EXPECT_FALSE(ClaudeCliRunner::ParseJsonResponseOnly("just words"));
}

TEST(ClaudeCliRunner, SumsUsageOverEveryModelAndNamesTheFirst) {
    const auto parsed = ClaudeCliRunner::ParseResponse(TwoModelAnswer);
    ASSERT_TRUE(parsed);
    ClaudeCliResult expected;
    expected.Result = "the answer";
    expected.Model = "model-a";
    expected.InputTokens = 30;
    expected.OutputTokens = 12;
    expected.CacheReadTokens = 7;
    expected.CacheWriteTokens = 1;
    expected.CostUsd = 0.25;
    expected.NumTurns = 2;
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(parsed->ToString(),
              "ClaudeCliResult { Result = the answer, Model = model-a, InputTokens = 30, OutputTokens = 12, "
              "CacheReadTokens = 7, CacheWriteTokens = 1, CostUsd = 0.25, NumTurns = 2 }");
    ClaudeCliResult bare;
    bare.Result = "x";
    EXPECT_EQ(bare.ToString(),
              "ClaudeCliResult { Result = x, Model = , InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, "
              "CacheWriteTokens = 0, CostUsd = , NumTurns = 0 }");
}

TEST(ClaudeCliRunner, ACounterThatIsNotANumberIsRaised) {
    EXPECT_THROW(ClaudeCliRunner::ParseResponse(R"({"result":"r","num_turns":"2"})"), std::logic_error);
    EXPECT_THROW(ClaudeCliRunner::ParseResponse(R"({"result":"r","modelUsage":{"m":{"inputTokens":"9"}}})"),
                 std::logic_error);
}

TEST(ClaudeCliRunner, FormatsTheBudgetWithAtMostTwoDecimals) {
    const std::pair<double, const char*> cases[] = {{1.0, "1"},   {0.5, "0.5"}, {1.25, "1.25"},   {2.10, "2.1"},
                                                    {0.999, "1"}, {0.0, "0"},   {12.345, "12.35"}};
    for (const auto& [amount, text] : cases) EXPECT_EQ(ClaudeCliRunner::FormatBudget(amount), text) << amount;
}

TEST(ClaudeCliRunner, ToolServerRunsGetTheirServerAloneAndNoBuiltInTools) {
    const std::vector<std::string> tools{"mcp__a__x", "mcp__a__y"};
    const auto args =
        ClaudeCliRunner::BuildArguments("p", "m", 15, true, std::string("S"), std::string("{}"), tools, 1.0);
    const std::vector<std::string> expected{"-p",
                                            "--output-format",
                                            "json",
                                            "--max-turns",
                                            "15",
                                            "--model",
                                            "m",
                                            "--max-budget-usd",
                                            "1",
                                            "--mcp-config",
                                            "{}",
                                            "--strict-mcp-config",
                                            "--tools",
                                            "",
                                            "--allowedTools",
                                            "mcp__a__x,mcp__a__y",
                                            "--disable-slash-commands",
                                            "--json-schema",
                                            "S"};
    EXPECT_EQ(args, expected);
    const auto argumentPrompt = ClaudeCliRunner::BuildArguments("the prompt", "m", 3, false, std::string(""),
                                                                std::nullopt, std::nullopt, std::nullopt);
    const std::vector<std::string> plain{
        "-p", "the prompt",          "--output-format", "json", "--max-turns",       "3",   "--model",
        "m",  "--strict-mcp-config", "--tools",         "",     "--disallowedTools", "LSP", "--disable-slash-commands"};
    EXPECT_EQ(argumentPrompt, plain);
}

TEST_F(ClaudeCliRunnerRun, RunsIsolatedWithTheExactCommandLineAndPromptOnStandardInput) {
    FakeJudgeEnvironment::Set("CLAUDECODE", "1");
    FakeJudgeEnvironment::Set("CLAUDE_CODE_ENTRYPOINT", "cli");
    judge_.AnswerWith(TwoModelAnswer);
    const auto result = Run("Grade this\nsession", std::string("{\"type\":\"object\"}"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Result, "the answer");
    EXPECT_EQ(result->InputTokens, 30);
    EXPECT_TRUE(lines_.empty());

    const auto runs = judge_.Runs();
    ASSERT_EQ(runs.size(), 1U);
    const std::vector<std::string> argv{"claude",
                                        "-p",
                                        "--output-format",
                                        "json",
                                        "--max-turns",
                                        "3",
                                        "--model",
                                        "sonnet",
                                        "--strict-mcp-config",
                                        "--tools",
                                        "",
                                        "--disallowedTools",
                                        "LSP",
                                        "--disable-slash-commands",
                                        "--json-schema",
                                        "{\"type\":\"object\"}"};
    EXPECT_EQ(runs[0].Argv, argv);
    EXPECT_EQ(runs[0].Stdin, "Grade this\nsession");
    EXPECT_EQ(runs[0].Env, "VELMORANT_SKIP=1\nCLAUDECODE=<unset>\nCLAUDE_CODE_ENTRYPOINT=<unset>\n");
    const std::filesystem::path cwd = runs[0].Cwd;
    EXPECT_TRUE(std::regex_match(cwd.filename().string(), std::regex("velmorant-claude-[0-9a-f]{32}"))) << runs[0].Cwd;
    EXPECT_EQ(cwd.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_FALSE(std::filesystem::exists(cwd)) << "the run's folder outlived it";
}

TEST_F(ClaudeCliRunnerRun, AFailingExitStillYieldsAJsonAnswerButNeverPlainText) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_EXIT", "1");
    FakeJudgeEnvironment::Set("FAKE_JUDGE_STDERR", "boom");
    judge_.AnswerWith(R"({"result":"recovered"})");
    const auto result = Run("q");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Result, "recovered");
    const std::vector<std::string> expected{"Claude exited with code 1, stderr: boom",
                                            R"(Claude stdout (exit 1): {"result":"recovered"})",
                                            "Recovered result from stdout despite non-zero exit code"};
    EXPECT_EQ(lines_, expected);

    lines_.clear();
    judge_.AnswerWith("plain words");
    EXPECT_FALSE(Run("q"));
    ASSERT_EQ(lines_.size(), 3U);
    EXPECT_EQ(lines_[1], "Claude stdout (exit 1): plain words");
    EXPECT_TRUE(lines_[2].starts_with("Transcript fallback failed: ")) << lines_[2];
}

TEST_F(ClaudeCliRunnerRun, AJudgeEndedByASignalIsReportedWithItsSignal) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "self-kill");
    judge_.AnswerWith(R"({"result":"said before dying"})");
    const auto result = Run("q");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "Claude exited with code 143, stderr: ");
    ASSERT_TRUE(result);
    EXPECT_EQ(lines_.back(), "Recovered result from stdout despite non-zero exit code");
}

TEST_F(ClaudeCliRunnerRun, ABlankAnswerFallsBackToTheSessionTranscript) {
    const auto folder = judge_.Home() / ".claude" / "projects" / "some-project" / "nested";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "sess-9.jsonl")
        << R"({"type":"assistant","message":{"content":[{"type":"text","text":" first "}]}})"
        << "\n"
        << "\n"
        << "{not json\n"
        << R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"text","text":" last words "}]}})"
        << "\n"
        << R"({"type":"user","message":{"content":[{"type":"text","text":"user text"}]}})"
        << "\n"
        << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})"
        << "\n";
    judge_.AnswerWith(R"({"result":"","session_id":"sess-9","num_turns":4,"modelUsage":{"m":{"inputTokens":3}}})");
    const auto result = Run("q");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Result, "last words");
    EXPECT_EQ(result->NumTurns, 4);
    EXPECT_EQ(result->Model, "m");
    EXPECT_EQ(lines_, std::vector<std::string>{"Recovered result from session transcript (fallback)"});

    // With an answer schema the transcript is not good enough.
    lines_.clear();
    EXPECT_FALSE(Run("q", std::string("{}")));
    EXPECT_EQ(lines_,
              std::vector<std::string>{"Skipping transcript fallback: --json-schema was required and not satisfied"});

    lines_.clear();
    judge_.AnswerWith(R"({"result":"","session_id":"missing"})");
    EXPECT_FALSE(Run("q"));
    EXPECT_EQ(lines_, std::vector<std::string>{"Transcript fallback: could not find missing.jsonl"});
}

TEST_F(ClaudeCliRunnerRun, TheTimeLimitKillsTheJudgeWithEveryProcessItStarted) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "sleep");
    const Velmorant::Tests::Support::Stopwatch started;
    EXPECT_FALSE(Run("q", std::nullopt, 3s));
    EXPECT_LT(started.Elapsed(), 20s);
    EXPECT_EQ(lines_, std::vector<std::string>{"Claude process timed out (3s), killing"});
    const auto pidText = Velmorant::Tests::Support::ReadWholeFile(judge_.Record() / "grandchild.pid");
    ASSERT_FALSE(pidText.empty());
    EXPECT_TRUE(Platform::Process::Testing::EndsWithin(std::stoi(pidText), 10000));
}

TEST_F(ClaudeCliRunnerRun, TheCallersCancellationKillsTheGroupAndIsRaised) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "sleep");
    Platform::Async::CancelSource cancel;
    auto run = std::async(std::launch::async, [&] { return Run("q", std::nullopt, 60s, cancel.Token()); });
    // Cancel once the judge has started its grandchild, however slow the machine is.
    std::string pidText;
    (void)Velmorant::Tests::Support::WaitUntil(
        [&] {
            pidText = Velmorant::Tests::Support::ReadWholeFile(judge_.Record() / "grandchild.pid");
            return !pidText.empty();
        },
        30s, 50ms);
    ASSERT_FALSE(pidText.empty());
    cancel.Cancel();
    EXPECT_THROW(run.get(), Platform::Async::OperationCancelledException);
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(Platform::Process::Testing::EndsWithin(std::stoi(pidText), 10000));
}

TEST_F(ClaudeCliRunnerRun, AJudgeThatWritesMuchBeforeReadingAWholeTraceDoesNotStall) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "stderr-first");
    const std::string trace(1 << 20, 't');
    const Velmorant::Tests::Support::Stopwatch started;
    const auto result = Run("Category: `c`\nQuestion id: `q1`\n" + trace, std::nullopt, 60s);
    EXPECT_LT(started.Elapsed(), 30s);
    ASSERT_TRUE(result) << (lines_.empty() ? "" : lines_[0]);
    EXPECT_EQ(judge_.Runs().at(0).Stdin.size(), trace.size() + 32);
}

TEST_F(ClaudeCliRunnerRun, AJudgeThatClosesItsInputCostsALineNotTheProcess) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "close-stdin");
    judge_.AnswerWith(R"({"result":"never read it"})");
    EXPECT_FALSE(Run(std::string(4 << 20, 'p')));
    EXPECT_EQ(lines_, std::vector<std::string>{"Failed to stream prompt to claude stdin: Broken pipe"});
}

TEST_F(ClaudeCliRunnerRun, AJudgeThatClosesItsInputAndHangsIsEndedAtOnceWithItsGroup) {
    FakeJudgeEnvironment::Set("FAKE_JUDGE_MODE", "close-stdin-hang");
    // A limit far beyond the test's patience: the run must end on the failed write, not on the limit.
    Platform::Async::CancelSource giveUp;
    auto run = std::async(std::launch::async,
                          [&] { return Run(std::string(4 << 20, 'p'), std::nullopt, 600s, giveUp.Token()); });
    const bool endedByItself = run.wait_for(60s) == std::future_status::ready;
    if (!endedByItself) giveUp.Cancel();
    EXPECT_TRUE(endedByItself) << "the run held on after its prompt could not be written";
    try {
        EXPECT_FALSE(run.get());
    } catch (const Platform::Async::OperationCancelledException&) {
    }
    EXPECT_EQ(lines_, std::vector<std::string>{"Failed to stream prompt to claude stdin: Broken pipe"});
    const auto pidText = Velmorant::Tests::Support::ReadWholeFile(judge_.Record() / "grandchild.pid");
    ASSERT_FALSE(pidText.empty());
    EXPECT_TRUE(Platform::Process::Testing::EndsWithin(std::stoi(pidText), 10000));
}

TEST_F(ClaudeCliRunnerRun, RefusesToolServersWithoutToolsBeforeStartingAnything) {
    auto run = [this](std::optional<std::vector<std::string>> tools) {
        return Await(runner_.RunAsync("p", 5s, [](const std::string&) {}, "m", 3, true, std::nullopt, std::string("{}"),
                                      std::move(tools), std::nullopt, {}));
    };
    for (auto tools : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        try {
            run(tools);
            ADD_FAILURE() << "no argument error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "allowedTools must be a non-empty list when mcpConfigJson is supplied");
        }
    }
    EXPECT_TRUE(judge_.Runs().empty());
}

TEST_F(ClaudeCliRunnerRun, AMissingProgramReachesTheCaller) {
    FakeJudgeEnvironment::Set("PATH", judge_.Root().string());
    EXPECT_THROW(Run("q"), Platform::Process::ProcessStartException);
}
