// The built daemon under faults: the end-to-end fixture with the fake agents' records read back
// (which program is whose agent, whether it still runs) and the daemon's memory from /proc.
// One test thread drives it; the daemon and its agents are other processes.
#pragma once

#include <signal.h>

#include <string>

#include "daemon/e2e/AgentEndToEndFixture.hpp"
#include "daemon/faults/CountedOutput.hpp"
#include "support/ProcessState.hpp"

namespace Velmorant::Tests::Faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Orchestrator::LaunchSpec;
using Support::Runs;
using Support::StatusKibibytes;

class DaemonFaultFixture : public Orchestrator::AgentEndToEndFixture {
protected:
    // The pid of the fake agent started for that agent id; 0 before its record is written.
    pid_t AgentPid(const std::string& agentId) const {
        const auto record = RecordOf(agentId);
        return record && record->Values.count("pid") ? static_cast<pid_t>(std::stol(record->Values.at("pid"))) : 0;
    }

    // How many agents' counts have ended, by their records.
    std::size_t CountsEnded() const {
        std::size_t ended = 0;
        for (const auto& record : Cli::Daemon::Pty::Testing::AgentRecord::AllIn(Sub("records")))
            if (record.Values.count("count-end")) ++ended;
        return ended;
    }

    // The hub connection of the n-th registration (1 for the first).
    std::uint64_t Connection(std::size_t registration) const {
        return server.CallsNamed("DaemonConnect").at(registration - 1).ConnectionSerial;
    }
};

}  // namespace Velmorant::Tests::Faults
