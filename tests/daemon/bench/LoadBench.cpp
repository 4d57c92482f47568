// The built daemon under load against the in-process fake server: 1, 10 and 100 fake agents
// flooding their terminals at once, with the terminal bytes per second reaching the server, the
// share of one core the daemon used meanwhile, and the intervals of its 7 s pings over the run.
// Single benchmark thread; the fake server and the daemon's child run on the fixture's pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/bench/BenchDaemon.hpp"
#include "support/Await.hpp"
#include "support/ProcessState.hpp"

using namespace std::chrono_literals;
using Platform::Json::JsonNode;
using Velmorant::Tests::Bench::BenchDaemon;
using Velmorant::Tests::Bench::DecodedLength;
using Velmorant::Tests::Bench::Quote;
using Velmorant::Tests::Support::CpuSeconds;

namespace {

// Every round moves the same total, split between the agents.
constexpr std::size_t RoundBytes = 256 * 1024 * 1024;

// A daemon allowed `agents` agents, each writing `bytesPerAgent` once typed into.
class LoadFixture {
public:
    LoadFixture(int agents, std::size_t bytesPerAgent)
        : agents_(agents), bench_(agents, {{"FAKE_AGENT_BYTES", std::to_string(bytesPerAgent)}}) {}

    // Launches every agent and waits for each one's "READY"; false when they did not all come up.
    bool LaunchAll() {
        server.TakeCalls("SendTerminalOutput");
        std::set<std::string> waiting;
        for (int i = 0; i < agents_; ++i) {
            const auto id = "load-" + std::to_string(++launched_);
            waiting.insert(id);
            bench_.Launch(id, "fake-scenario=binary-on-input");
        }
        ids_.assign(waiting.begin(), waiting.end());
        // Each agent's first output is its "READY" line.
        // Each look waits up to 100 ms for the next output itself.
        return Velmorant::Tests::Support::WaitUntil(
            [&] {
                server.WaitForCall("SendTerminalOutput", 1, 100ms);
                for (const auto& call : server.TakeCalls("SendTerminalOutput"))
                    waiting.erase(JsonNode::Parse(call.Arguments.at(0)).Find("agent_id")->AsString());
                return waiting.empty();
            },
            300s, 0ms);
    }

    // One key to every agent, then until every agent has ended; the figures of that span.
    struct Round {
        double Seconds = 0;     // from the first key to the last terminal byte at the server
        std::size_t Bytes = 0;  // terminal bytes that reached the server in that span
        double CpuSeconds = 0;  // the daemon's CPU time over the same span
        double PeakResidentMegabytes = 0;
        bool Complete = false;
    };
    Round FloodAll() {
        Round round;
        const auto go = std::chrono::system_clock::now();
        const double cpuBefore = CpuSeconds(Daemon().Id());
        for (const auto& id : ids_) server.Send("SendSpecialKey", {Quote(id), Quote("Enter")});
        // The output is counted as it comes, with the daemon's CPU time beside it, so the span
        // ends with the last byte rather than with the worktree removals after it.
        auto last = go;
        double cpuAtLast = cpuBefore;
        const auto ended = [&] { return server.WaitForCall("AgentUnregistered", launched_, 0ms).has_value(); };
        round.Complete = Velmorant::Tests::Support::WaitUntil(
            [&] {
                const bool done = ended();
                const double cpu = CpuSeconds(Daemon().Id());
                round.PeakResidentMegabytes = std::max(round.PeakResidentMegabytes, ResidentMegabytes());
                for (const auto& call : server.TakeCalls("SendTerminalOutput")) {
                    round.Bytes += DecodedLength(JsonNode::Parse(call.Arguments.at(0)).Find("base64_data")->AsString());
                    if (call.At > last) {
                        last = call.At;
                        cpuAtLast = cpu;
                    }
                }
                return done;
            },
            600s, 50ms);
        round.Seconds = std::chrono::duration<double>(last - go).count();
        round.CpuSeconds = cpuAtLast - cpuBefore;
        return round;
    }

    double ResidentMegabytes() { return Velmorant::Tests::Support::ResidentMegabytes(Daemon().Id()); }

    // The gaps between consecutive 7 s pings since the daemon started, launches and removals included.
    std::vector<double> PingGaps() const {
        const auto pings = server.CallsNamed("DaemonPing");
        std::vector<double> gaps;
        for (std::size_t i = 1; i < pings.size(); ++i)
            gaps.push_back(std::chrono::duration<double>(pings[i].At - pings[i - 1].At).count());
        return gaps;
    }

private:
    int agents_;
    int launched_ = 0;
    std::vector<std::string> ids_;
    BenchDaemon bench_;
    Velmorant::Tests::FakeServer::FakeTessarineServer& server = bench_.server;
    Platform::Process::ChildProcess& Daemon() { return *bench_.daemon; }
};

// The figures of one run at the filing, per agent count: relayed MB/s, the daemon's cores and
// its CPU per relayed MB, reported beside the figures of the run at hand.
struct LoadBaseline {
    int Agents;
    double MegabytesPerSecond;
    double CoreShare;
    double CpuMsPerMegabyte;
};
constexpr LoadBaseline LoadBaselines[] = {{1, 78, 0.80, 10}, {10, 168, 2.78, 16.5}, {100, 62, 3.06, 49}};

// The figures of this run's earlier agent counts (they run in ascending order), so that a larger
// count reports its CPU per MiB against one agent's and its rate against ten agents'.
struct EarlierRounds {
    double OneAgentCpuMsPerMegabyte = 0;
    double TenAgentsBytesPerSecond = 0;
};
EarlierRounds& Earlier() {
    static EarlierRounds rounds;
    return rounds;
}

void BM_AgentsFloodingAtOnce(benchmark::State& state) {
    const int agents = static_cast<int>(state.range(0));
    LoadFixture fixture(agents, RoundBytes / static_cast<std::size_t>(agents));
    const double residentBefore = fixture.ResidentMegabytes();
    double residentPeak = residentBefore;
    std::size_t bytes = 0;
    double cpu = 0, seconds = 0;
    for (auto _ : state) {
        if (!fixture.LaunchAll()) {
            state.SkipWithError("not every agent came up");
            break;
        }
        const auto round = fixture.FloodAll();
        if (!round.Complete) {
            state.SkipWithError("not every agent ended");
            break;
        }
        state.SetIterationTime(round.Seconds);
        bytes += round.Bytes;
        cpu += round.CpuSeconds;
        seconds += round.Seconds;
        residentPeak = std::max(residentPeak, round.PeakResidentMegabytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (seconds > 0) state.counters["core_share"] = cpu / seconds;
    if (bytes > 0 && seconds > 0) {
        const double cpuPerMegabyte = cpu * 1e3 / (static_cast<double>(bytes) / (1 << 20));
        const double bytesPerSecond = static_cast<double>(bytes) / seconds;
        state.counters["cpu_ms_per_MiB"] = cpuPerMegabyte;
        auto& earlier = Earlier();
        if (agents == 1) earlier.OneAgentCpuMsPerMegabyte = cpuPerMegabyte;
        if (agents == 10) earlier.TenAgentsBytesPerSecond = bytesPerSecond;
        if (agents > 1 && earlier.OneAgentCpuMsPerMegabyte > 0)
            state.counters["cpu_per_MiB_vs_one_agent"] = cpuPerMegabyte / earlier.OneAgentCpuMsPerMegabyte;
        if (agents > 10 && earlier.TenAgentsBytesPerSecond > 0)
            state.counters["rate_vs_ten_agents"] = bytesPerSecond / earlier.TenAgentsBytesPerSecond;
    }
    for (const auto& baseline : LoadBaselines) {
        if (baseline.Agents != agents) continue;
        state.counters["baseline_MBps"] = baseline.MegabytesPerSecond;
        state.counters["baseline_core_share"] = baseline.CoreShare;
        state.counters["baseline_cpu_ms_per_MB"] = baseline.CpuMsPerMegabyte;
    }
    // Memory given back: resident before the first launch, at the peak of the floods and once every
    // agent has ended and been cleaned up.
    std::this_thread::sleep_for(1s);
    state.counters["rss_mb_before"] = residentBefore;
    state.counters["rss_mb_peak"] = residentPeak;
    state.counters["rss_mb_after"] = fixture.ResidentMegabytes();
    auto gaps = fixture.PingGaps();
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        state.counters["ping_gaps"] = static_cast<double>(gaps.size());
        state.counters["ping_gap_p99_s"] = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
        state.counters["ping_gap_max_s"] = gaps.back();
    }
}
BENCHMARK(BM_AgentsFloodingAtOnce)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// More rounds for a hundred: its ping gaps need a couple of minutes of launches, floods and removals.
BENCHMARK(BM_AgentsFloodingAtOnce)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
