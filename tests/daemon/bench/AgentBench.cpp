// Hosted-agent figures of the built daemon against the in-process fake server, each beside its
// baseline in one run: the relay rate of a flooding agent against a bare pseudo-terminal drain,
// the SendSpecialKey-to-echo round trip, LaunchAgent-to-Running against git and a spawn alone,
// and a hundred idle agents (memory, CPU, the 7 s pings).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
#include "support/Stopwatch.hpp"
#include "support/TempFolder.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Json::JsonNode;

namespace {

constexpr std::size_t FloodBytes = 16 * 1024 * 1024;

using Velmorant::Tests::Bench::DecodedLength;
using Velmorant::Tests::Bench::FakeAgentProgram;
using Velmorant::Tests::Bench::Quote;
using Velmorant::Tests::Support::CpuSeconds;
using Velmorant::Tests::Support::ReportLatencyCounters;
using Velmorant::Tests::Support::ResidentMegabytes;

// The bench daemon with every agent running one fake scenario, its agents numbered as launched.
struct Fixture : Velmorant::Tests::Bench::BenchDaemon {
    int launched = 0;

    explicit Fixture(const std::string& scenario, int maxAgents = 5,
                     std::map<std::string, std::string> environment = {})
        : BenchDaemon(maxAgents, WithScenario(scenario, std::move(environment))) {}

    static std::map<std::string, std::string> WithScenario(const std::string& scenario,
                                                           std::map<std::string, std::string> environment) {
        environment["FAKE_AGENT_SCENARIO"] = scenario;
        environment["FAKE_AGENT_BYTES"] = std::to_string(FloodBytes);
        return environment;
    }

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
    Velmorant::Tests::Bench::BarePty pty(
        FakeAgentProgram, {"FAKE_AGENT_BYTES=" + std::to_string(FloodBytes), "FAKE_AGENT_SCENARIO=binary"});
    return pty.DrainSeconds(total);
}

void BM_RelayFloodToServer(benchmark::State& state) {
    Fixture fixture("binary");
    std::size_t total = 0;
    std::size_t messages = 0;
    double relaySeconds = 0;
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
        relaySeconds += std::chrono::duration<double>(last - first).count();
        fixture.server.ClearRecords();
        fixture.launched = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (messages > 0) state.counters["bytes_per_message"] = static_cast<double>(total) / static_cast<double>(messages);
    if (total > 0)
        state.counters["daemon_cpu_ms_per_MiB"] =
            (CpuSeconds(fixture.daemon->Id()) - cpuBefore) * 1e3 / (static_cast<double>(total) / (1 << 20));
    // The relay beside a bare drain of the same program in the same run, and both beside the issue's
    // figures (a ratio of 0.38 at 24 ms of daemon CPU per MiB).
    std::size_t bareTotal = 0;
    double bareSeconds = 0;
    for (int i = 0; i < 3; ++i) bareSeconds += BareDrainSeconds(bareTotal);
    if (bareSeconds > 0 && relaySeconds > 0)
        state.counters["relay_to_bare_drain"] =
            (static_cast<double>(total) / relaySeconds) / (static_cast<double>(bareTotal) / bareSeconds);
    state.counters["baseline_relay_to_bare_drain"] = 0.38;
    state.counters["baseline_daemon_cpu_ms_per_MiB"] = 24;
}
BENCHMARK(BM_RelayFloodToServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BarePtyDrain(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) state.SetIterationTime(BareDrainSeconds(total));
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_BarePtyDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

#if defined(VELMORANT_STAGE_TRACE)
// The stages a keystroke passes inside the daemon, as the trace build stamps them, in order. The
// first is the frame that carried the key, the last the frame that carried its echo.
constexpr std::array<const char*, 8> KeyStages{"frame read",     "command posted",    "command dispatched",
                                               "terminal write", "terminal readable", "message queued",
                                               "frame writing",  "frame written"};

// Each keystroke's stages from the daemon's trace: anchored on each command dispatched after
// `since` (the keys are pressed one at a time), the frame read last before it and, after it, each
// later stage's first stamp. The time in each stage and the daemon's own share (the whole trip
// less the program's echo between terminal write and terminal readable) go to the counters.
void ReportKeyStages(benchmark::State& state, const std::string& traceFile, std::int64_t since) {
    std::vector<std::pair<std::int64_t, std::string>> marks;
    std::ifstream in(traceFile);
    std::int64_t at = 0;
    std::string stage;
    while (in >> at && std::getline(in >> std::ws, stage)) marks.emplace_back(at, stage);
    std::sort(marks.begin(), marks.end());
    const auto find = [&](std::size_t from, const std::string& name, bool backwards) -> std::optional<std::size_t> {
        if (backwards) {
            for (std::size_t i = from + 1; i-- > 0;)
                if (marks[i].second == name) return i;
        } else {
            for (std::size_t i = from; i < marks.size(); ++i)
                if (marks[i].second == name) return i;
        }
        return std::nullopt;
    };
    std::vector<std::vector<double>> inStage(KeyStages.size() - 1);
    std::vector<double> share;
    for (std::size_t anchor = 0; anchor < marks.size(); ++anchor) {
        if (marks[anchor].first < since || marks[anchor].second != "command dispatched") continue;
        std::array<std::int64_t, KeyStages.size()> stamps{};
        bool whole = true;
        std::size_t cursor = anchor;
        for (std::size_t k = 0; k < KeyStages.size() && whole; ++k) {
            const bool before = k < 2;  // the frame read and the command posted precede the dispatch
            const auto found = before ? find(anchor, KeyStages[k], true) : find(cursor, KeyStages[k], false);
            if (!found)
                whole = false;
            else {
                stamps[k] = marks[*found].first;
                if (!before) cursor = *found;
            }
        }
        if (!whole) continue;
        for (std::size_t k = 1; k < KeyStages.size(); ++k) inStage[k - 1].push_back((stamps[k] - stamps[k - 1]) / 1e3);
        share.push_back(((stamps.back() - stamps.front()) - (stamps[4] - stamps[3])) / 1e3);
    }
    for (std::size_t k = 1; k < KeyStages.size(); ++k) {
        std::string name = std::to_string(k) + "_to_" + KeyStages[k] + "_";
        std::replace(name.begin(), name.end(), ' ', '_');
        ReportLatencyCounters(state, std::move(inStage[k - 1]), name);
    }
    ReportLatencyCounters(state, std::move(share), "daemon_share_");
    // The figure: the daemon's own share of a keystroke's trip at 0.65 to 0.8 ms (p50).
    state.counters["daemon_share_p50_baseline_us"] = 650;
}
#endif

void BM_SpecialKeyToEcho(benchmark::State& state) {
    std::map<std::string, std::string> environment;
#if defined(VELMORANT_STAGE_TRACE)
    Velmorant::Tests::Support::TempFolder traceFolder;
    const auto traceFile = traceFolder.Sub("stages.txt");
    environment["VELMORANT_STAGE_TRACE_FILE"] = traceFile;
#endif
    std::optional<Fixture> owned;
    owned.emplace("echo", 5, environment);
    Fixture& fixture = *owned;
    const auto id = fixture.Launch();
    fixture.server.WaitForCall("AgentStatusChanged", 1, 30s);
    std::this_thread::sleep_for(500ms);
    std::vector<double> micros;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Platform::Async::SystemClock::Instance().Now().time_since_epoch())
                           .count();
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
    // The figures: 0.9 to 1.1 ms at p50 and 4.7 to 5.8 ms at p99.
    state.counters["baseline_p50_us"] = 900;
    state.counters["baseline_p99_us"] = 4700;
    // The daemon writes its trace as it exits.
    owned.reset();
#if defined(VELMORANT_STAGE_TRACE)
    ReportKeyStages(state, traceFile, since);
#else
    (void)since;
#endif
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
        const Velmorant::Tests::Support::Stopwatch sent;
        if (::write(pty.Master, "\r", 1) != 1) {
            state.SkipWithError("the key was not written");
            break;
        }
        char echo[4096];
        if (::read(pty.Master, echo, sizeof echo) <= 0) {
            state.SkipWithError("no echo");
            break;
        }
        const auto elapsed = sent.ElapsedMicroseconds();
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
        if (!running)
            state.SkipWithError("no Running");
        else
            state.SetIterationTime(std::chrono::duration<double>(running->At - started).count());
    }
}
BENCHMARK(BM_LaunchToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The baseline of a launch: the git commands of a worktree and a spawn to the agent's first byte.
void BM_GitWorktreeAndSpawnAlone(benchmark::State& state) {
    Fixture fixture("echo");
    int n = 0;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch started;
        const auto name = "base-" + std::to_string(++n);
        fixture.Git(
            {"worktree", "add", "-q", "-b", "tessarine/" + name, fixture.repo + "/.tessarine/worktrees/" + name});
        Velmorant::Tests::Bench::BarePty agent(FakeAgentProgram, {});
        char byte = 0;
        (void)::read(agent.Master, &byte, 1);
        state.SetIterationTime(started.ElapsedSeconds());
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
