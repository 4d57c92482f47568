// The inert process of an agent record whose program never started: reaped, exit code 0, no output.
// Stateless; the one shared instance is safe from any thread.
#pragma once

#include "velmorant-daemon/Pty/IPtyProcess.hpp"

namespace Velmorant::Cli::Daemon::Services {

class NoopPtyProcess final : public Pty::IPtyProcess {
public:
    static const std::shared_ptr<NoopPtyProcess>& Instance();

    int Pid() const noexcept override { return 0; }
    bool HasExited() const noexcept override { return true; }
    std::optional<int> ExitCode() const noexcept override { return 0; }
    std::optional<TimePoint> ExitedAt() const noexcept override { return std::nullopt; }
    std::unique_ptr<Pty::IPtyOutputStream> ReadOutputAsync(Platform::Async::CancelToken token) override;
    boost::asio::awaitable<void> WriteAsync(std::string text, Platform::Async::CancelToken token = {}) override;
    boost::asio::awaitable<void> WriteAsync(std::vector<std::uint8_t> bytes,
                                            Platform::Async::CancelToken token = {}) override;
    void Resize(std::uint16_t, std::uint16_t) override {}
    boost::asio::awaitable<void> TerminateAsync(std::optional<Duration> window = std::nullopt) override;
    boost::asio::awaitable<void> WaitForExitAsync(std::optional<Duration> limit = std::nullopt) override;
    boost::asio::awaitable<void> DisposeAsync() override;
};

}  // namespace Velmorant::Cli::Daemon::Services
