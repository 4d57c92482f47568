// The built daemon hosting a hundred agents that flood their terminals all at once: every one of
// its 7 s pings reaches the server within the daemon's own deadline through the launches, the flood
// and the stops, without a reconnect; its resident memory grows by no more than the agents' buffers
// allow, and every agent is stopped with nothing of it left.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "daemon/faults/DaemonFaultFixture.hpp"
#include "velmorant-daemon/Services/Agents/AgentOrchestrator.hpp"

namespace Velmorant::Tests::Faults {
namespace {

constexpr int Agents = 100;
// The daemon's own windows: its ticks fall on a fixed grid of this period, and a ping the server
// has not answered within the deadline makes it force a reconnect. How fast a loaded machine
// delivers a ping is the benchmark's figure; what may not happen is a ping held past the deadline.
const auto PingInterval = Cli::Daemon::Services::AgentOrchestratorOptions{}.DaemonHeartbeatPeriod;
const auto PingDeadline = Cli::Daemon::Services::AgentOrchestratorOptions{}.DaemonPingDeadline;
// Several pings, and time for every agent to write past its buffer on a loaded machine.
constexpr auto FloodAtLeast = 22s;
constexpr auto FloodAtMost = 150s;
constexpr std::uint64_t MiB = 1024 * 1024;
// What reached the server has been read, and so buffered: past this every buffer is full.
constexpr std::uint64_t PastTheBuffer = 2 * MiB + 256 * 1024;

// What one agent may hold: its replay buffer, what its relay has read and not handed on, and its
// messages in flight (the Base64 of 16 KiB each, with its envelope).
constexpr std::uint64_t PerAgentBound = 2 * MiB + 256 * 1024 + 8 * 24 * 1024;
constexpr std::uint64_t HubQueueBound = MiB;
// The agents' records, coroutines, terminals and pidfds (a hundred idle agents take about 11 MiB).
constexpr std::uint64_t Overhead = 32 * MiB;
#if defined(__SANITIZE_ADDRESS__)
// A 4 KiB terminal read and its chunk header fill a 5 KiB size class, and the shadow adds a byte
// for every eight.
constexpr double AllocatorFactor = 1.25 * 1.125;
// Freed chunks of one size class are not reused for another: the allocator keeps what the flood's
// sizes (reads, messages, their Base64, the hub's frames) took at their peak, about 45 MiB.
constexpr std::uint64_t AllocatorSlack = 64 * MiB;
// The daemon's quarantine (see the test), full during the flood; 16 threads at most.
constexpr std::uint64_t Quarantine = 16 * MiB + 16 * 256 * 1024;
const std::string QuarantineOptions = ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
#else
constexpr double AllocatorFactor = 1.0;
constexpr std::uint64_t AllocatorSlack = 32 * MiB;
constexpr std::uint64_t Quarantine = 0;
const std::string QuarantineOptions;
#endif

using Orchestrator::DecodedLength;

class HundredAgents : public DaemonFaultFixture {
protected:
    // The terminal output the server heard since the last call, added to each agent's count and
    // dropped, so the records of a long flood stay small.
    void TallyOutput() {
        for (const auto& call : server.TakeCalls("SendTerminalOutput")) {
            const auto message = JsonNode::Parse(call.Arguments.at(0));
            bytes_[message.Find("agent_id")->AsString()] += DecodedLength(message.Find("base64_data")->AsString());
        }
    }
    bool AllWrotePast(std::uint64_t bytes) const {
        if (bytes_.size() < static_cast<std::size_t>(Agents)) return false;
        return std::all_of(bytes_.begin(), bytes_.end(), [bytes](const auto& agent) { return agent.second > bytes; });
    }

    // Empty when every ping up to `now` fits the daemon's tick grid: ping i arrives within the
    // deadline of the i-th tick, so its lateness against the grid differs from every other ping's
    // by no more than the deadline, and the next tick's ping is never more than an interval and a
    // deadline away. A tick that sent no ping, a ping sent twice, or one held behind the terminal
    // output past the deadline moves the grid by a whole interval or leaves a hole.
    std::string PingsOffTheirTicks(std::chrono::system_clock::time_point now) const {
        const auto pings = server.CallsNamed("DaemonPing");
        if (pings.empty()) return "no ping reached the server";
        std::vector<std::chrono::duration<double>> lateness;
        for (std::size_t i = 0; i < pings.size(); ++i)
            lateness.push_back(pings[i].At - pings.front().At - static_cast<long>(i) * PingInterval);
        const auto [earliest, latest] = std::minmax_element(lateness.begin(), lateness.end());
        std::ostringstream out;
        if (*latest - *earliest > PingDeadline) {
            out << "the pings' lateness against the tick grid spans " << (*latest - *earliest).count() << " s (ping "
                << earliest - lateness.begin() << " against ping " << latest - lateness.begin() << " of "
                << pings.size() << ")";
        }
        if (now - pings.back().At > PingInterval + PingDeadline)
            out << "no ping for " << std::chrono::duration<double>(now - pings.back().At).count() << " s";
        return out.str();
    }

    // The heartbeat's own warnings, in the log and the file it rolled into: a ping refused, late
    // past its deadline or failed.
    std::string HeartbeatWarnings() const {
        std::string warnings;
        for (const auto& path : {Sub("daemon.log.1"), Sub("daemon.log")}) {
            if (!fs::exists(path)) continue;
            std::istringstream log(Worktrees::ReadText(path));
            for (std::string line; std::getline(log, line);)
                if (line.find("Heartbeat: ") != std::string::npos || line.find("Heartbeat tick") != std::string::npos)
                    warnings += line + "\n";
        }
        return warnings;
    }

    std::uint64_t ResidentBytes(const std::string& field) const { return StatusKibibytes(DaemonPid(), field) * 1024; }

    std::map<std::string, std::uint64_t> bytes_;
};

TEST_F(HundredAgents, EveryPingKeepsItsTimeAndMemoryStaysWithinTheBuffersWhileAllFlood) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow and slowdown leave neither the memory nor the timing to measure";
#endif
    const auto gate = Sub("gate");
    // AddressSanitizer holds back 256 MiB of freed memory by default, more than the buffers: with
    // a small quarantine the daemon's resident memory shows what it holds.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    StartDaemon({"--max-agents", std::to_string(Agents)},
                {{"FAKE_AGENT_GATE", gate}, {"ASAN_OPTIONS", (inherited ? inherited : "") + QuarantineOptions}});
    const auto idle = ResidentBytes("VmRSS");

    std::vector<std::string> ids;
    for (int i = 1; i <= Agents; ++i) ids.push_back("many-" + std::to_string(i));
    for (const auto& id : ids) Launch({.AgentId = id, .Scenario = "count"});
    // Each agent's first output is its "READY"; its count waits for the gate.
    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            TallyOutput();
            return bytes_.size() == ids.size();
        },
        240s, 100ms))
        << bytes_.size() << " of " << Agents << " agents came up";

    Worktrees::WriteText(gate, "");
    const auto flooding = std::chrono::system_clock::now();
    (void)Support::WaitUntil(
        [&] {
            TallyOutput();
            return std::chrono::system_clock::now() - flooding >= FloodAtLeast && AllWrotePast(PastTheBuffer);
        },
        FloodAtMost, 200ms);
    const auto flooded = std::chrono::system_clock::now();
    const auto peak = ResidentBytes("VmHWM");
    EXPECT_TRUE(AllWrotePast(PastTheBuffer)) << "not every agent flooded past its buffer";
    EXPECT_EQ(PingsOffTheirTicks(flooded), "") << "during the launches and the flood";
    EXPECT_EQ(HeartbeatWarnings(), "") << "during the launches and the flood";
    EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 1u) << "the daemon reconnected";
    const auto bound = static_cast<std::uint64_t>(AllocatorFactor * (Agents * PerAgentBound + HubQueueBound)) +
                       AllocatorSlack + Quarantine + Overhead;
    EXPECT_LE(peak - idle, bound) << "idle " << idle / MiB << " MiB, peak " << peak / MiB << " MiB";

    std::vector<pid_t> pids;
    for (const auto& id : ids) {
        pids.push_back(AgentPid(id));
        EXPECT_GT(pids.back(), 0) << id;
        ASSERT_EQ(server.Send("StopAgent", {LaunchSpec::Quote(id)}), 1u);
    }
    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            TallyOutput();
            return server.CallsNamed("AgentUnregistered").size() == ids.size();
        },
        120s, 100ms))
        << server.CallsNamed("AgentUnregistered").size() << " of " << Agents << " agents ended";
    EXPECT_EQ(PingsOffTheirTicks(std::chrono::system_clock::now()), "") << "during the stops";
    EXPECT_EQ(HeartbeatWarnings(), "") << "during the stops";
    EXPECT_EQ(server.CallsNamed("DaemonConnect").size(), 1u) << "the daemon reconnected during the stops";
    for (const auto pid : pids) {
        if (pid > 0) {
            EXPECT_TRUE(ProcessGone(pid)) << pid;
        }
    }
    EXPECT_EQ(WorktreeCount(), 0u) << Worktrees::ReadText(Sub("daemon.log"));
    EXPECT_EQ(OwnRefs(), "");
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::Faults
