// Evaluation figures, side by side: one plain judge question through the runner against the fake
// judge spawned directly with the same argument list and input; the preparation of a 1 MB context
// against reading the same document with Boost.JSON; sixteen questions at once on one context
// against one question.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <memory>
#include <thread>

#include "Velmorant.Cli.Core/Services/ClaudeCliRunner.hpp"
#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"
#include "support/FakeJudgeEnvironment.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace Velmorant::Cli::Core;
using Eval::EvalService;

namespace {

class QuietObserver : public Eval::IEvalObserver {
public:
    void OnInfo(const std::string&) override {}
    void OnStarted(const std::string&, const Text&, std::int32_t) override {}
    void OnContextFetched(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t) override {}
    void OnQuestionStarted(std::int32_t, std::int32_t, const Text&, const Text&) override {}
    void OnQuestionCompleted(std::int32_t, std::int32_t, const EvalQuestionVerdict&, std::int64_t,
                             std::int64_t) override {}
    void OnQuestionFailed(std::int32_t, std::int32_t, const Text&, const Text&, const std::string&) override {}
    void OnFactRetained(const Text&, const std::string&) override {}
    void OnRetrospectiveStarted() override {}
    void OnRetrospectiveCompleted(const EvalRetrospective&) override {}
    void OnRetrospectiveFailed(const std::string&) override {}
    void OnFinished(const SessionEvalCompletedPayload&) override {}
    void OnFailed(const std::string&) override {}
};

// A context of about 1 MB: many trace entries with text.
std::string BigContext() {
    std::string trace;
    const std::string text(900, 'x');
    for (int i = 0; trace.size() < (1u << 20); ++i) {
        if (i > 0) trace += ",";
        trace += R"({"kind":"assistant_message","timestamp":"2026-01-01T00:00:00Z","text":")" + text + R"("})";
    }
    return R"({"session_id":"s","session_chain":["s"],"trace":[)" + trace +
           R"(],"compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";
}

struct World {
    Velmorant::Tests::FakeJudgeEnvironment judge;
    const EvalService engine{judge.Paths(), Platform::Async::SystemClock::Instance()};
    const ClaudeCliRunner runner{Velmorant::Cli::Core::ClaudePaths(judge.Paths()),
                                 Platform::Async::SystemClock::Instance()};
    asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
    Velmorant::Tests::FakeServer::FakeTessarineServer server{pool.get_executor()};
    Platform::Http::HttpClient client{pool.get_executor(), Platform::Async::SystemClock::Instance()};
    std::string context = BigContext();
    EvalService::Context prepared;

    World() {
        server.Start();
        server.SetRestAnswer(Velmorant::Tests::FakeServer::RestEndpoint::EvalContext,
                             Velmorant::Tests::FakeServer::RestAnswer::Of(200, context));
        prepared = Await(Prepare());
    }
    ~World() { Velmorant::Tests::Support::Await(server.StopAsync(), pool); }

    template <class T>
    T Await(asio::awaitable<T> work, std::chrono::milliseconds limit = Velmorant::Tests::Support::DefaultAwaitLimit) {
        return Velmorant::Tests::Support::Await(std::move(work), pool, limit);
    }
    asio::awaitable<EvalService::Context> Prepare() {
        QuietObserver observer;
        co_return co_await engine.PrepareAsync(server.BaseUrl(), client, std::string("s"), nullptr, false, std::nullopt,
                                               observer, std::string("sonnet"), std::string("bench"), {});
    }
};

World& TheWorld() {
    static World world;
    return world;
}

EvalQuestionDto Question() {
    EvalQuestionDto question;
    question.Category = std::string("safety");
    question.Id = std::string("q1");
    question.Prompt = std::string("FAKE-SCORE=4");
    return question;
}

const std::string& SmallPrompt() {
    static const std::string prompt =
        "Category: `safety`\nQuestion id: `q1`\nFAKE-SCORE=4\n" + std::string(16 * 1024, 't');
    return prompt;
}

void RunnerPlainQuestion(benchmark::State& state) {
    auto& world = TheWorld();
    for (auto _ : state) {
        auto result = world.Await(
            world.runner.RunAsync(SmallPrompt(), 5min, [](const std::string&) {}, "sonnet", 3, true,
                                  EvalService::VerdictSchema(), std::nullopt, std::nullopt, std::nullopt, {}),
            6min);
        if (!result) state.SkipWithError("no answer");
    }
}
BENCHMARK(RunnerPlainQuestion)->UseRealTime()->Unit(benchmark::kMillisecond);

void DirectSpawnSameJudge(benchmark::State& state) {
    auto& world = TheWorld();
    Platform::Process::ProcessStartInfo info;
    info.Program = "claude";
    info.Arguments = ClaudeCliRunner::BuildArguments(SmallPrompt(), "sonnet", 3, true, EvalService::VerdictSchema(),
                                                     std::nullopt, std::nullopt, std::nullopt);
    for (auto _ : state) {
        auto result = world.Await(
            Platform::Process::RunAsync(info, SmallPrompt(), 5min, Platform::Async::SystemClock::Instance()), 6min);
        benchmark::DoNotOptimize(result.StandardOutput);
    }
}
BENCHMARK(DirectSpawnSameJudge)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrepareOneMegabyteContext(benchmark::State& state) {
    auto& world = TheWorld();
    for (auto _ : state) benchmark::DoNotOptimize(world.Await(world.Prepare()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world.context.size()));
}
BENCHMARK(PrepareOneMegabyteContext)->UseRealTime()->Unit(benchmark::kMillisecond);

void BoostJsonReadOneMegabyteContext(benchmark::State& state) {
    auto& world = TheWorld();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(world.context));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world.context.size()));
}
BENCHMARK(BoostJsonReadOneMegabyteContext)->UseRealTime()->Unit(benchmark::kMillisecond);

void QuestionsOnOneContext(benchmark::State& state) {
    auto& world = TheWorld();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::future<Ref<EvalQuestionVerdict>>> running;
        for (int i = 0; i < count; ++i) {
            // The arguments, not captures, live in the coroutine's frame.
            auto question = [](World& world, int i, int count) -> asio::awaitable<Ref<EvalQuestionVerdict>> {
                QuietObserver observer;
                co_return co_await world.engine.RunQuestionAsync(*world.prepared, world.client, world.server.BaseUrl(),
                                                                 Question(), std::string("sonnet"), i + 1, count,
                                                                 observer, {});
            };
            running.push_back(Velmorant::Tests::Support::Start(question(world, i, count), world.pool));
        }
        for (auto& r : running)
            if (!r.get()) state.SkipWithError("no verdict");
    }
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(QuestionsOnOneContext)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
