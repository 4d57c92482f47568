// Pseudo-terminal figures, side by side: the drain rate of a child flooding its terminal through
// UnixPtyProcess against a blocking read loop on a bare forkpty master, and spawn-to-first-byte of
// both. The same fake agent program is the child of every case.
#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"

#include "platform/async/ThreadPool.hpp"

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

template <typename T>
T Run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(Platform::Async::SharedExecutor(), std::move(work), boost::asio::use_future).get();
}

// The bare baseline: forkpty, exec the same program with the same scenario, blocking reads.
struct BarePty {
    pid_t Pid = -1;
    int Master = -1;

    // The same environment as the daemon's children get: the process's own plus the scenario.
    explicit BarePty(const std::string& scenario) {
        std::string bytes = "FAKE_AGENT_BYTES=" + std::to_string(FloodBytes);
        std::string chosen = "FAKE_AGENT_SCENARIO=" + scenario;
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(bytes.data());
        envp.push_back(chosen.data());
        envp.push_back(nullptr);
        struct winsize size {40, 120, 0, 0};
        Pid = ::forkpty(&Master, nullptr, nullptr, &size);
        if (Pid == 0) {
            char* argv[] = {const_cast<char*>(FakeAgent.c_str()), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~BarePty() {
        ::kill(Pid, SIGKILL);
        int status = 0;
        ::waitpid(Pid, &status, 0);
        ::close(Master);
    }
};

void DrainThroughUnixPtyProcess(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) {
        auto process = UnixPtyProcess::Spawn(FakeAgent, {}, "/", {{"FAKE_AGENT_SCENARIO", "binary"},
                                             {"FAKE_AGENT_BYTES", std::to_string(FloodBytes)}}, 120, 40);
        auto stream = process->ReadOutputAsync({});
        // Timed from the first byte: the child makes its data before it writes any of it.
        std::chrono::steady_clock::time_point first;
        Run([&]() -> boost::asio::awaitable<void> {
            while (auto chunk = co_await stream->NextAsync()) {
                if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
                total += chunk->size();
            }
        }());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());
        Run(process->DisposeAsync());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void DrainBareForkptyBlockingRead(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) {
        BarePty pty("binary");
        char buffer[4096];
        std::chrono::steady_clock::time_point first;
        for (;;) {
            const ssize_t n = ::read(pty.Master, buffer, sizeof buffer);
            if (n <= 0) break;
            if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
            total += static_cast<std::size_t>(n);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void SpawnToFirstByteUnixPtyProcess(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto process = UnixPtyProcess::Spawn(FakeAgent, {}, "/", {{"FAKE_AGENT_SCENARIO", "echo"}}, 120, 40);
        auto stream = process->ReadOutputAsync({});
        auto chunk = Run(stream->NextAsync());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        benchmark::DoNotOptimize(chunk);
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        Run(process->DisposeAsync());
    }
}

void SpawnToFirstByteBareForkpty(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        BarePty pty("echo");
        char buffer[4096];
        const ssize_t n = ::read(pty.Master, buffer, sizeof buffer);
        const auto elapsed = std::chrono::steady_clock::now() - started;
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
