// The factory the service host registers: every agent program on a forkpty terminal.
// Stateless; safe from any thread.
#pragma once

#include "velmorant-daemon/Pty/IPtyProcessFactory.hpp"

namespace Velmorant::Cli::Daemon::Pty::Unix {

class UnixPtyProcessFactory final : public IPtyProcessFactory {
public:
    std::unique_ptr<IPtyProcess> Spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& workingFolder, const PtyEnvironment& environment,
                                       std::uint16_t columns, std::uint16_t rows) override;
};

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
