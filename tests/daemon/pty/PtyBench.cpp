// Pseudo-terminal figures, side by side: the drain rate of a child flooding its terminal through
// UnixPtyProcess against a blocking read loop on a bare forkpty master, and spawn-to-first-byte of
// both. The same fake agent program is the child of every case.
#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"

#include "daemon/pty/BarePty.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/Await.hpp"
#include "support/Stopwatch.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Velmorant::Cli::Daemon::Pty::PtyEnvironment;
using Velmorant::Cli::Daemon::Pty::Unix::UnixPtyProcess;

const std::string FakeAgent = std::string(FAKE_AGENT_BIN_DIR) + "/claude";
constexpr std::size_t FloodBytes = 32 * 1024 * 1024;

using Velmorant::Tests::Support::Await;

// The same program and scenario as the daemon's children run, with the same environment.
Velmorant::Tests::Bench::BarePty BareAgent(const std::string& scenario) {
    return Velmorant::Tests::Bench::BarePty(
        FakeAgent, {"FAKE_AGENT_BYTES=" + std::to_string(FloodBytes), "FAKE_AGENT_SCENARIO=" + scenario});
}

void DrainThroughUnixPtyProcess(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) {
        auto process = UnixPtyProcess::Spawn(
            FakeAgent, {}, "/", {{"FAKE_AGENT_SCENARIO", "binary"}, {"FAKE_AGENT_BYTES", std::to_string(FloodBytes)}},
            120, 40, Platform::Async::SystemClock::Instance());
        auto stream = process->ReadOutputAsync({});
        // Timed from the first byte: the child makes its data before it writes any of it.
        std::chrono::steady_clock::time_point first;
        Await([&]() -> boost::asio::awaitable<void> {
            while (auto chunk = co_await stream->NextAsync()) {
                if (first == std::chrono::steady_clock::time_point{})
                    first = Platform::Async::SystemClock::Instance().Now();
                total += chunk->size();
            }
        }());
        state.SetIterationTime(
            std::chrono::duration<double>(Platform::Async::SystemClock::Instance().Now() - first).count());
        Await(process->DisposeAsync());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void DrainBareForkptyBlockingRead(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) {
        auto pty = BareAgent("binary");
        state.SetIterationTime(pty.DrainSeconds(total));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void SpawnToFirstByteUnixPtyProcess(benchmark::State& state) {
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch started;
        auto process = UnixPtyProcess::Spawn(FakeAgent, {}, "/", {{"FAKE_AGENT_SCENARIO", "echo"}}, 120, 40,
                                             Platform::Async::SystemClock::Instance());
        auto stream = process->ReadOutputAsync({});
        auto chunk = Await(stream->NextAsync());
        const auto elapsed = started.Elapsed();
        benchmark::DoNotOptimize(chunk);
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        Await(process->DisposeAsync());
    }
}

void SpawnToFirstByteBareForkpty(benchmark::State& state) {
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch started;
        auto pty = BareAgent("echo");
        char buffer[4096];
        const ssize_t n = ::read(pty.Master, buffer, sizeof buffer);
        const auto elapsed = started.Elapsed();
        benchmark::DoNotOptimize(n);
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

BENCHMARK(DrainThroughUnixPtyProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DrainBareForkptyBlockingRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SpawnToFirstByteUnixPtyProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(SpawnToFirstByteBareForkpty)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
