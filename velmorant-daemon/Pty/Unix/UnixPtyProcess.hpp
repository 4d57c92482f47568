// A program on its own pseudo-terminal (forkpty), read and written through Asio, watched through
// its pidfd. Thread-safe: every member may be called from any thread; the state behind the object
// (terminal, pidfd, exit) lives on until the child has been reaped, whatever happens to the object.
#pragma once

#include "platform/async/IClock.hpp"
#include "velmorant-daemon/Pty/IPtyProcessFactory.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace Velmorant::Cli::Daemon::Pty::Unix {

struct UnixPtyProcessOptions {
    // The child's process group is killed when its exit is seen, just before the reap. A grandchild
    // that had left the group may still hold the terminal open: its output is read for this long
    // after the reap, then the stream ends.
    IPtyProcess::Duration ExitDrainWindow = std::chrono::seconds(1);
    // The window of TerminateAsync without one, and of DisposeAsync.
    IPtyProcess::Duration DefaultWindow = std::chrono::seconds(5);
    // Where the terminal's and the pidfd's I/O completes; the shared pool when none is given.
    boost::asio::any_io_executor Executor{};
    // How a signal reaches the child's process group by its number (kill with the negated id);
    // kill itself when none is given. Called only while the child is unreaped; tests watch it.
    std::function<int(pid_t, int)> SignalByNumber{};
};

class UnixPtyProcess final : public IPtyProcess {
public:
    // The child, in a new session with the terminal as its controlling terminal, gets TERM
    // "xterm-256color", LANG "en_US.UTF-8", COLUMNS and LINES, loses CLAUDECODE,
    // CLAUDE_CODE_ENTRYPOINT and ANTHROPIC_API_KEY, then gets the environment given (which may
    // replace any of these); it holds only descriptors 0 to 2, default signal dispositions and an
    // empty signal mask. A folder it cannot enter or a program it cannot execute ends it with 127.
    // Raises ProcessStartException ("forkpty failed: errno <n>") when no child could be made, and
    // std::invalid_argument for text that cannot reach a program (a NUL byte, "=" in a name).
    // `clock` measures every window and the exit's time; it must outlive the child's reap.
    static std::unique_ptr<UnixPtyProcess> Spawn(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& workingFolder, const PtyEnvironment& environment,
                                                 std::uint16_t columns, std::uint16_t rows,
                                                 Platform::Async::IClock& clock,
                                                 const UnixPtyProcessOptions& options = {});

    // Without DisposeAsync: the child is killed and the terminal closed; the child is still reaped
    // in the background, and its group killed just before.
    ~UnixPtyProcess() override;
    UnixPtyProcess(const UnixPtyProcess&) = delete;
    UnixPtyProcess& operator=(const UnixPtyProcess&) = delete;

    int Pid() const noexcept override;
    bool HasExited() const noexcept override;
    std::optional<int> ExitCode() const noexcept override;
    std::optional<TimePoint> ExitedAt() const noexcept override;
    std::unique_ptr<IPtyOutputStream> ReadOutputAsync(Platform::Async::CancelToken token) override;
    boost::asio::awaitable<void> WriteAsync(std::string text, Platform::Async::CancelToken token = {}) override;
    boost::asio::awaitable<void> WriteAsync(std::vector<std::uint8_t> bytes,
                                            Platform::Async::CancelToken token = {}) override;
    void Resize(std::uint16_t columns, std::uint16_t rows) override;
    boost::asio::awaitable<void> TerminateAsync(std::optional<Duration> window = std::nullopt) override;
    boost::asio::awaitable<void> WaitForExitAsync(std::optional<Duration> limit = std::nullopt) override;
    boost::asio::awaitable<void> DisposeAsync() override;

    struct State;

private:
    explicit UnixPtyProcess(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
