// See NoopPtyProcess.hpp.
#include "velmorant-daemon/Pty/NoopPtyProcess.hpp"

namespace Velmorant::Cli::Daemon::Services {
namespace {

class EmptyStream final : public Pty::IPtyOutputStream {
public:
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> NextAsync() override { co_return std::nullopt; }
};

}  // namespace

const std::shared_ptr<NoopPtyProcess>& NoopPtyProcess::Instance() {
    static const auto instance = std::make_shared<NoopPtyProcess>();
    return instance;
}

std::unique_ptr<Pty::IPtyOutputStream> NoopPtyProcess::ReadOutputAsync(Platform::Async::CancelToken) {
    return std::make_unique<EmptyStream>();
}

boost::asio::awaitable<void> NoopPtyProcess::WriteAsync(std::string, Platform::Async::CancelToken) { co_return; }

boost::asio::awaitable<void> NoopPtyProcess::WriteAsync(std::vector<std::uint8_t>, Platform::Async::CancelToken) {
    co_return;
}

boost::asio::awaitable<void> NoopPtyProcess::TerminateAsync(std::optional<Duration>) { co_return; }

boost::asio::awaitable<void> NoopPtyProcess::WaitForExitAsync(std::optional<Duration>) { co_return; }

boost::asio::awaitable<void> NoopPtyProcess::DisposeAsync() { co_return; }

}  // namespace Velmorant::Cli::Daemon::Services
