// A started child process: its pidfd, its pipes, its exit and its signals.
// Waiting, TryGetExitStatus and each pipe are one caller's at a time; the signal methods may be called
// from any thread while the object lives. A child is always reaped: by WaitForExitAsync, or in the
// background once the object is destroyed or detached.
#pragma once

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/process/ExitStatus.hpp"
#include "platform/process/ProcessStartInfo.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace Platform::Process {

namespace asio = boost::asio;

// Every child gets its own process group (its id is the child's id), default signal dispositions
// and an empty signal mask (even though the daemon ignores SIGPIPE), and only its three standard
// descriptors: nothing the daemon has open (sockets, lock files) leaks into it.
//
// Nothing else in the process may reap children it did not start (waitpid(-1), SIGCHLD set to
// SIG_IGN): the child's id stays reserved until this layer reaps it, which is what makes the pidfd
// and the group id safe to use.
class ChildProcess {
public:
    // Starts the program. Raises ProcessStartException when it cannot be started and
    // std::invalid_argument for text that cannot reach a program (a NUL byte, "=" in a name). Reads
    // the process environment: nothing may change it at the same moment (setenv is not thread-safe).
    static ChildProcess Start(const asio::any_io_executor& executor, const ProcessStartInfo& info);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the parent's pipe ends and leaves the child running; it is reaped in the background.
    // A child that writes to a closed pipe later gets SIGPIPE: start streams nobody reads as Null.
    ~ChildProcess();

    pid_t Id() const noexcept { return pid_; }

    // The parent's ends of the pipes; closed (not open) for a stream that is not a pipe. Closing
    // StandardInput() gives the child end of file.
    asio::posix::stream_descriptor& StandardInput() noexcept { return stdin_; }
    asio::posix::stream_descriptor& StandardOutput() noexcept { return stdout_; }
    asio::posix::stream_descriptor& StandardError() noexcept { return stderr_; }

    // Waits for the exit and reaps the child; at once when it was reaped before. When `token` fires
    // (or the awaiting coroutine is cancelled) it raises Async::OperationCancelledException and
    // leaves the child running.
    asio::awaitable<ExitStatus> WaitForExitAsync(Async::CancelToken token = Async::CancelToken::None());
    // As above, with a time limit measured by `clock`: raises Async::TimeoutException when the
    // limit passes first (the child keeps running).
    asio::awaitable<ExitStatus> WaitForExitAsync(std::chrono::steady_clock::duration timeLimit, Async::IClock& clock,
                                                 Async::CancelToken token = Async::CancelToken::None());

    // The exit status when the child has been reaped already.
    std::optional<ExitStatus> TryGetExitStatus() const noexcept { return status_; }

    // Signals the child alone, through its pidfd (so never a reused id). False when it had been
    // reaped or the signal could not be sent.
    bool Signal(int signalNumber) noexcept;
    bool Terminate() noexcept;  // SIGTERM
    bool Kill() noexcept;       // SIGKILL

    // Signals the child's whole process group: the child and every process it started that stayed
    // in the group, even after the child itself has exited. False when no member was left.
    bool SignalProcessGroup(int signalNumber) noexcept;
    bool KillProcessGroup() noexcept;  // SIGKILL to the group

    // Lets go of the child now, as the destructor does: pipes closed, reaped in the background.
    void Detach() noexcept;

private:
    ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd, int stdinFd, int stdoutFd, int stderrFd);
    int TryReap() noexcept;

    pid_t pid_ = -1;
    asio::posix::stream_descriptor pidfd_;
    asio::posix::stream_descriptor stdin_;
    asio::posix::stream_descriptor stdout_;
    asio::posix::stream_descriptor stderr_;
    std::optional<ExitStatus> status_;
};

}  // namespace Platform::Process
