// The daemon's whole life: the configuration resolved (options, profile, environment, logging),
// the name lock taken, then the Daemon run and stopped. RunAsync is one sequential flow; call it
// once per process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/log/LogDefinition.hpp"

namespace Velmorant::Cli::Daemon {

class DaemonRunner {
public:
    DaemonRunner() = delete;

    static constexpr std::string_view LogCategory = "velmorant.Daemon";
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogDaemonStarting{
        "LogDaemonStarting", Platform::Log::LogLevel::Information,
        "velmorant daemon '{Name}' starting, connecting to {ServerUrl}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogOrphanCleanupFailed{
        "LogOrphanCleanupFailed", Platform::Log::LogLevel::Warning, "Cleaning up orphaned worktrees failed: {Error}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogAgentsStopFailed{
        "LogAgentsStopFailed", Platform::Log::LogLevel::Warning, "Stopping the agents failed: {Error}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogHubCloseFailed{
        "LogHubCloseFailed", Platform::Log::LogLevel::Warning, "Closing the hub connection failed: {Error}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogHostStopFailed{
        "LogHostStopFailed", Platform::Log::LogLevel::Warning, "Stopping the host failed: {Error}"};

    // 0 after a stop, 1 for a bad option, name or configuration (and a failed start-up), 2 when the
    // name is locked on this machine, 3 when the server says the name is in use.
    static boost::asio::awaitable<int> RunAsync(std::vector<std::string> arguments);

    // "<release>+<source revision>", or "unknown" when the build carries none.
    static std::string ResolveDaemonVersion();
};

}  // namespace Velmorant::Cli::Daemon
