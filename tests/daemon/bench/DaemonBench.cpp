// The built daemon against the in-process fake server: how long until the server sees
// DaemonConnect, and the resident memory and CPU time of a connected daemon over an idle minute.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake-server/FakeTessarineServer.hpp"
#include "support/Await.hpp"
#include "platform/process/ChildProcess.hpp"
#include "support/ProcessState.hpp"
#include "support/Stopwatch.hpp"
#include "support/TempFolder.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Velmorant::Tests::FakeServer::FakeTessarineServer;

namespace {

struct Fixture {
    asio::thread_pool pool{2};
    FakeTessarineServer server{pool.get_executor()};
    Velmorant::Tests::Support::TempFolder folder;
    const fs::path home = folder.Path();

    Fixture() { server.Start(); }
    ~Fixture() { Velmorant::Tests::Support::Await(server.StopAsync(), pool); }

    Platform::Process::ChildProcess StartDaemon(const std::string& name) {
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_DAEMON_BINARY;
        info.Arguments = {"--server-url", server.BaseUrl(), "--name", name};
        info.RemoveEnvironment = {"VELMORANT_URL", "VELMORANT_PROFILE", "VELMORANT_DAEMON_NAME",
                                  "VELMORANT_MAX_AGENTS"};
        info.SetEnvironment = {{"HOME", home.string()}, {"VELMORANT_CONFIG_DIR", (home / "cfg").string()}};
        info.StandardOutput = Platform::Process::StdioMode::Null;
        info.StandardError = Platform::Process::StdioMode::Null;
        return Platform::Process::ChildProcess::Start(pool.get_executor(), info);
    }

    void Stop(Platform::Process::ChildProcess& child) {
        child.Terminate();
        Velmorant::Tests::Support::Await(child.WaitForExitAsync(), pool);
    }
};

using Velmorant::Tests::Support::CpuSeconds;
using Velmorant::Tests::Support::ResidentMegabytes;

void BM_StartToRegistration(benchmark::State& state) {
    Fixture fixture;
    std::size_t registrations = 0;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch started;
        auto child = fixture.StartDaemon("bench");
        const auto call = fixture.server.WaitForCall("DaemonConnect", ++registrations, 20s);
        const auto elapsed = started.Elapsed();
        if (!call) state.SkipWithError("the daemon did not register");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        fixture.Stop(child);
    }
}
BENCHMARK(BM_StartToRegistration)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleMinute(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        auto child = fixture.StartDaemon("idle");
        if (!fixture.server.WaitForCall("DaemonConnect", 1, 20s)) state.SkipWithError("the daemon did not register");
        const double cpuBefore = CpuSeconds(child.Id());
        std::this_thread::sleep_for(60s);
        state.counters["cpu_s_per_idle_min"] = CpuSeconds(child.Id()) - cpuBefore;
        state.counters["rss_mb_after_60s"] = ResidentMegabytes(child.Id());
        // The daemon's own pages, apart from the shared libraries' that make up most of the rest.
        state.counters["anon_rss_mb_after_60s"] =
            static_cast<double>(Velmorant::Tests::Support::StatusKibibytes(child.Id(), "RssAnon")) / 1024.0;
        fixture.Stop(child);
    }
    // An idle daemon's figures before the relay's rework: its memory and CPU must stay no worse.
    state.counters["baseline_cpu_s_per_idle_min"] = 0.03;
    state.counters["baseline_rss_mb"] = 10.4;
    state.counters["baseline_anon_rss_mb"] = 1.2;
}
BENCHMARK(BM_IdleMinute)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
