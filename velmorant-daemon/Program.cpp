// Process entry of velmorant-daemon: runs the daemon on the shared pool and returns its exit code.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/host/TerminationSignals.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "velmorant-daemon/DaemonRunner.hpp"

int main(int argc, char** argv) {
    // First of all: a stop while the configuration is still being read must not kill the process.
    Platform::Host::TerminationSignals::TakeOver();
    Platform::Process::IgnoreBrokenPipeSignal();
    Platform::Process::LimitRetainedHeap();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        auto run = boost::asio::co_spawn(Platform::Async::SharedExecutor(),
                                         Velmorant::Cli::Daemon::DaemonRunner::RunAsync(std::move(arguments)),
                                         boost::asio::use_future);
        return run.get();
    } catch (const Velmorant::Cli::Core::MissingUrlSchemeException& e) {
        std::cerr << e.what() << '\n';
        return Velmorant::Cli::Core::MissingUrlSchemeException::ExitCode;
    } catch (const std::exception& e) {
        std::cerr << "velmorant-daemon: " << e.what() << '\n';
        return 1;
    }
}
