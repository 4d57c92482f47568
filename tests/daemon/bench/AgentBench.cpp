// Hosted-agent figures of the built daemon against the in-process fake server, each beside its
// baseline in one run: the relay rate of a flooding agent against a bare pseudo-terminal drain,
// the SendSpecialKey-to-echo round trip, LaunchAgent-to-Running against git and a spawn alone,
// and a hundred idle agents (memory, CPU, the 7 s pings).
#include <benchmark/benchmark.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/bench/BenchDaemon.hpp"
#include "daemon/pty/BarePty.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/LatencyCounters.hpp"
#include "support/ProcessState.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Json::JsonNode;

namespace {

constexpr std::size_t FloodBytes = 16 * 1024 * 1024;

using Velmorant::Tests::Support::CpuSeconds;
using Velmorant::Tests::Bench::DecodedLength;
using Velmorant::Tests::Bench::FakeAgentProgram;
using Velmorant::Tests::Bench::Quote;
using Velmorant::Tests::Support::ResidentMegabytes;
using Velmorant::Tests::Support::ReportLatencyCounters;

// The bench daemon with every agent running one fake scenario, its agents numbered as launched.
struct Fixture : Velmorant::Tests::Bench::BenchDaemon {
    int launched = 0;

    explicit Fixture(const std::string& scenario, int maxAgents = 5)
        : BenchDaemon(maxAgents, {{"FAKE_AGENT_SCENARIO", scenario}, {"FAKE_AGENT_BYTES", std::to_string(FloodBytes)}}) {}

    std::string Launch() {
        const auto id = "agent-" + std::to_string(++launched);
        BenchDaemon::Launch(id);
        return id;
    }

    std::size_t CallsOf(const std::string& method, const std::string& agentId) const {
        std::size_t count = 0;
        for (const auto& call : server.CallsNamed(method))
            if (call.Arguments.at(0).find(Quote(agentId)) != std::string::npos) ++count;
        return count;
    }
};

// The baseline of the relay: the same program and bytes on a bare forkpty, blocking reads.
double BareDrainSeconds(std::size_t& total) {
    Velmorant::Tests::Bench::BarePty pty(FakeAgentProgram, {"FAKE_AGENT_BYTES=" + std::to_string(FloodBytes),
                                                            "FAKE_AGENT_SCENARIO=binary"});
    return pty.DrainSeconds(total);
}

void BM_RelayFloodToServer(benchmark::State& state) {
    Fixture fixture("binary");
    std::size_t total = 0;
    std::size_t messages = 0;
    // The daemon's own CPU per byte relayed: steadier on a loaded machine than the rate. It takes in
    // the end of each run too: the flood ends within the start-up window, so the daemon reads the
    // reason of a start-up failure out of the agent's whole buffer.
    const double cpuBefore = CpuSeconds(fixture.daemon->Id());
    for (auto _ : state) {
        const auto id = fixture.Launch();
        if (!fixture.server.WaitForCall("AgentUnregistered", static_cast<std::size_t>(fixture.launched), 120s))
            state.SkipWithError("the flood did not end");
        std::chrono::system_clock::time_point first{}, last{};
        for (const auto& call : fixture.server.CallsNamed("SendTerminalOutput")) {
            const auto message = JsonNode::Parse(call.Arguments.at(0));
            if (message.Find("agent_id")->AsString() != id) continue;
            if (first == std::chrono::system_clock::time_point{}) first = call.At;
            last = call.At;
            total += DecodedLength(message.Find("base64_data")->AsString());
            ++messages;
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count());
        fixture.server.ClearRecords();
        fixture.launched = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (messages > 0) state.counters["bytes_per_message"] = static_cast<double>(total) / static_cast<double>(messages);
    if (total > 0)
        state.counters["daemon_cpu_ms_per_MiB"] =
            (CpuSeconds(fixture.daemon->Id()) - cpuBefore) * 1e3 / (static_cast<double>(total) / (1 << 20));
}
BENCHMARK(BM_RelayFloodToServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BarePtyDrain(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) state.SetIterationTime(BareDrainSeconds(total));
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_BarePtyDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SpecialKeyToEcho(benchmark::State& state) {
    Fixture fixture("echo");
    const auto id = fixture.Launch();
    fixture.server.WaitForCall("AgentStatusChanged", 1, 30s);
    std::this_thread::sleep_for(500ms);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto before = fixture.server.CallsNamed("SendTerminalOutput").size();
        const auto sent = std::chrono::system_clock::now();
        fixture.server.Send("SendSpecialKey", {Quote(id), Quote("Enter")});
        const auto echo = fixture.server.WaitForCall("SendTerminalOutput", before + 1, 10s);
        if (!echo) {
            state.SkipWithError("no echo");
            break;
        }
        const auto elapsed = std::chrono::duration<double, std::micro>(echo->At - sent).count();
        micros.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
        // The fake answers the empty line too; let that arrive before the next press.
        std::this_thread::sleep_for(20ms);
    }
    ReportLatencyCounters(state, std::move(micros));
}
BENCHMARK(BM_SpecialKeyToEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// The baseline of a keystroke: the same key written into a bare forkpty of the same program and
// its terminal's echo read back, without the daemon, the hub and the server between.
void BM_BarePtyKeyToEcho(benchmark::State& state) {
    Velmorant::Tests::Bench::BarePty pty(FakeAgentProgram, {"FAKE_AGENT_SCENARIO=echo"});
    if (!pty.ReadUntil("READY")) {
        state.SkipWithError("no READY");
        return;
    }
    pty.Drain(20ms);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto sent = std::chrono::steady_clock::now();
        if (::write(pty.Master, "\r", 1) != 1) {
            state.SkipWithError("the key was not written");
            break;
        }
        char echo[4096];
        if (::read(pty.Master, echo, sizeof echo) <= 0) {
            state.SkipWithError("no echo");
            break;
        }
        const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
        micros.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
        pty.Drain(20ms);
    }
    ReportLatencyCounters(state, std::move(micros));
}
BENCHMARK(BM_BarePtyKeyToEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_LaunchToRunning(benchmark::State& state) {
    Fixture fixture("echo", 50);
    for (auto _ : state) {
        const auto started = std::chrono::system_clock::now();
        const auto id = fixture.Launch();
        std::optional<Velmorant::Tests::FakeServer::HubCall> running;
        for (std::size_t n = 1; !running; ++n) {
            auto call = fixture.server.WaitForCall("AgentStatusChanged", n, 30s);
            if (!call) break;
            if (call->Arguments.at(0).find(Quote(id)) != std::string::npos &&
                call->Arguments.at(0).find("\"Running\"") != std::string::npos)
                running = call;
        }
        if (!running) state.SkipWithError("no Running");
        else state.SetIterationTime(std::chrono::duration<double>(running->At - started).count());
    }
}
BENCHMARK(BM_LaunchToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The baseline of a launch: the git commands of a worktree and a spawn to the agent's first byte.
void BM_GitWorktreeAndSpawnAlone(benchmark::State& state) {
    Fixture fixture("echo");
    int n = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto name = "base-" + std::to_string(++n);
        fixture.Git({"worktree", "add", "-q", "-b", "tessarine/" + name, fixture.repo + "/.tessarine/worktrees/" + name});
        struct winsize size {40, 120, 0, 0};
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            char* argv[] = {const_cast<char*>(FakeAgentProgram.c_str()), nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        char byte = 0;
        (void)::read(master, &byte, 1);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
    }
}
BENCHMARK(BM_GitWorktreeAndSpawnAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HundredIdleAgents(benchmark::State& state) {
    constexpr int Agents = 100;
    Fixture fixture("echo", Agents);
    for (auto _ : state) {
        const double before = ResidentMegabytes(fixture.daemon->Id());
        for (int i = 0; i < Agents; ++i) fixture.Launch();
        if (!fixture.server.WaitForCall("AgentStatusChanged", Agents, 300s)) state.SkipWithError("not all running");
        std::this_thread::sleep_for(2s);
        const double loaded = ResidentMegabytes(fixture.daemon->Id());
        const auto pingsBefore = fixture.server.CallsNamed("DaemonPing").size();
        const double cpuBefore = CpuSeconds(fixture.daemon->Id());
        const auto idleStart = std::chrono::system_clock::now();
        std::this_thread::sleep_for(60s);
        state.counters["cpu_s_per_idle_min"] = CpuSeconds(fixture.daemon->Id()) - cpuBefore;
        state.counters["rss_mb_per_agent"] = (loaded - before) / Agents;
        // Pings on time: none of the gaps between pings during the minute is over 7 s by more than 1 s.
        auto pings = fixture.server.CallsNamed("DaemonPing");
        double worstGap = 0;
        std::chrono::system_clock::time_point previous = idleStart;
        for (std::size_t i = pingsBefore; i < pings.size(); ++i) {
            worstGap = std::max(worstGap, std::chrono::duration<double>(pings[i].At - previous).count());
            previous = pings[i].At;
        }
        state.counters["pings_in_idle_min"] = static_cast<double>(pings.size() - pingsBefore);
        state.counters["worst_ping_gap_s"] = worstGap;
    }
}
BENCHMARK(BM_HundredIdleAgents)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
