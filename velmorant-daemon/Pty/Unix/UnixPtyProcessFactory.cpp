// See UnixPtyProcessFactory.hpp.
#include "velmorant-daemon/Pty/Unix/UnixPtyProcessFactory.hpp"

#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"

namespace Velmorant::Cli::Daemon::Pty::Unix {

std::unique_ptr<IPtyProcess> UnixPtyProcessFactory::Spawn(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const std::string& workingFolder,
                                                          const PtyEnvironment& environment, std::uint16_t columns,
                                                          std::uint16_t rows) {
    return UnixPtyProcess::Spawn(program, arguments, workingFolder, environment, columns, rows, clock_);
}

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
