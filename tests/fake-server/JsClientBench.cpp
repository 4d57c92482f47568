// Google Benchmark wrapper that runs bench.mjs (the official JavaScript client against the
// standalone fake) once and reports its figures as counters, so that ./dev bench shows them.
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

constexpr auto BenchTimeLimit = std::chrono::minutes(5);

void JsClientSendAndInvoke(benchmark::State& state) {
    for (auto _ : state) {
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_NODE;
        info.Arguments = {VELMORANT_JS_BENCH_SCRIPT, VELMORANT_FAKE_TESSARINE};
        const auto result =
            Velmorant::Tests::Support::RunToEnd(Platform::Process::RunAsync(info, std::nullopt, BenchTimeLimit));
        if (result.TimedOut || result.Exit.ExitCode != 0) {
            state.SkipWithError(("bench.mjs failed: " + result.StandardError).c_str());
            return;
        }
        boost::system::error_code ec;
        auto figures = boost::json::parse(result.StandardOutput, ec);
        if (ec || !figures.is_object()) {
            state.SkipWithError(("bench.mjs printed no figures: " + result.StandardOutput).c_str());
            return;
        }
        for (const auto* name : {"send_messages_per_second", "invoke_p50_us", "invoke_p99_us"}) {
            state.counters[name] = figures.as_object().at(name).to_number<double>();
        }
    }
}
BENCHMARK(JsClientSendAndInvoke)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
