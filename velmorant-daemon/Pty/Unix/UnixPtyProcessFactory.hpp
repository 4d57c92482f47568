// The factory the service host registers: every agent program on a forkpty terminal.
// Holds only the clock of the terminals' windows; safe from any thread.
#pragma once

#include "platform/async/IClock.hpp"
#include "velmorant-daemon/Pty/IPtyProcessFactory.hpp"

namespace Velmorant::Cli::Daemon::Pty::Unix {

class UnixPtyProcessFactory final : public IPtyProcessFactory {
public:
    // The clock must outlive every process the factory spawns.
    explicit UnixPtyProcessFactory(Platform::Async::IClock& clock) : clock_(clock) {}

    std::unique_ptr<IPtyProcess> Spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& workingFolder, const PtyEnvironment& environment,
                                       std::uint16_t columns, std::uint16_t rows) override;

private:
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
