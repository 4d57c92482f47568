// Spawn-to-exit time of /bin/true through the process layer, next to posix_spawn and waitpid.
#include "platform/process/ChildProcess.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
using Platform::Process::ChildProcess;

void ProcessLayer(benchmark::State& state) {
    asio::io_context io;
    const Platform::Process::ProcessStartInfo info{.Program = "/bin/true"};
    auto loop = [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto child = ChildProcess::Start(io.get_executor(), info);
            const auto status = co_await child.WaitForExitAsync();
            benchmark::DoNotOptimize(status);
        }
    };
    asio::co_spawn(io, loop(), asio::detached);
    io.run();
}

void PlainSpawnAndWaitpid(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

BENCHMARK(ProcessLayer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PlainSpawnAndWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
