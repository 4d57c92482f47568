// Starts programs on pseudo-terminals; the seam that lets tests of the orchestrator go without one.
// Implementations are stateless and safe from any thread.
#pragma once

#include "velmorant-daemon/Pty/IPtyProcess.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velmorant::Cli::Daemon::Pty {

// Names and values set in the child's environment, in this order, over the daemon's own.
using PtyEnvironment = std::vector<std::pair<std::string, std::string>>;

class IPtyProcessFactory {
public:
    virtual ~IPtyProcessFactory() = default;

    // Returns as soon as the child exists: a program that cannot be executed, or a working folder
    // that cannot be entered, still gives a process, whose child ends with exit code 127 and no
    // output. Raises when no child could be made at all.
    virtual std::unique_ptr<IPtyProcess> Spawn(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::string& workingFolder, const PtyEnvironment& environment,
                                               std::uint16_t columns, std::uint16_t rows) = 0;
};

}  // namespace Velmorant::Cli::Daemon::Pty
