// A program running on its own pseudo-terminal: its output, typing into it, its size, its end.
// Every member may be called from any thread; see each for what may overlap.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "velmorant-daemon/Pty/IPtyOutputStream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmorant::Cli::Daemon::Pty {

class IPtyProcess {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~IPtyProcess() = default;

    virtual int Pid() const noexcept = 0;
    // Set once the child has been reaped; the exit code is published before the flag.
    virtual bool HasExited() const noexcept = 0;
    // The exit code once reaped: 128 plus the signal number for a program ended by a signal.
    virtual std::optional<int> ExitCode() const noexcept = 0;
    // When the exit was seen, once reaped (none when no time is known): the program's own end,
    // which may come well before the end of its output or the caller's look at it.
    virtual std::optional<TimePoint> ExitedAt() const noexcept = 0;

    // Opens a stream of the terminal's output that ends when the token fires. One stream at a time:
    // two would share the terminal's data between them.
    virtual std::unique_ptr<IPtyOutputStream> ReadOutputAsync(Platform::Async::CancelToken token) = 0;

    // Types the text (UTF-8) or the bytes, all of them, and completes once the terminal took them.
    // Writes are queued one after another, so two callers' texts never interleave. A program that
    // reads nothing can hold a write up: the token (or disposal) then raises
    // OperationCancelledException. A terminal that is gone swallows the bytes without an error.
    virtual boost::asio::awaitable<void> WriteAsync(std::string text, Platform::Async::CancelToken token = {}) = 0;
    virtual boost::asio::awaitable<void> WriteAsync(std::vector<std::uint8_t> bytes,
                                                    Platform::Async::CancelToken token = {}) = 0;

    // Sets the terminal's window size (the program gets SIGWINCH); nothing once disposed.
    virtual void Resize(std::uint16_t columns, std::uint16_t rows) = 0;

    // SIGTERM, then SIGKILL once the window (5 s when none is given) has passed; nothing for a
    // reaped child.
    virtual boost::asio::awaitable<void> TerminateAsync(std::optional<Duration> window = std::nullopt) = 0;
    // Returns once the child has been reaped or the limit (5 s when none is given) has passed; never
    // fails on the limit: look at HasExited afterwards.
    virtual boost::asio::awaitable<void> WaitForExitAsync(std::optional<Duration> limit = std::nullopt) = 0;

    // Ends every stream and write, ends the child (terminating it when it still runs) and whatever it
    // left in its process group, and releases the terminal. A second call does nothing.
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace Velmorant::Cli::Daemon::Pty
