// See UnixPtyProcess.hpp. The master descriptor is touched (a read, a write, a wait started, a
// resize, the close) only under ioMutex, so nothing ever reaches a closed descriptor whose number was
// reused; the child is reaped and signalled only through its pidfd, so never a reused pid, and
// its group is signalled by number only in the moment between its exit and its reap.
// Reads and writes go straight to the terminal. The reactor watches it (through a copy of the
// descriptor) only while someone waits for it: a registration held through a flood would wake a
// pool thread for every piece the line discipline pushes, whether anyone waits or not.
#include "velmorant-daemon/Pty/Unix/UnixPtyProcess.hpp"

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/process/EnvironmentBlock.hpp"
#include "platform/process/ExecArguments.hpp"
#include "platform/process/ExecPlan.hpp"
#include "platform/process/Pidfd.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "platform/trace/StageTrace.hpp"
#include "velmorant-daemon/Pty/Unix/UnixPtyInterop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace Velmorant::Cli::Daemon::Pty::Unix {

namespace asio = boost::asio;
using Platform::Async::AsyncSemaphore;
using Platform::Async::CancelSource;
using Platform::Async::CancelToken;
using Platform::Async::IClock;
using Platform::Async::OperationCancelledException;

namespace {

constexpr std::size_t ReadBufferBytes = 4096;
// Chunks read in a row before the reader lets the work queued behind it run.
constexpr int ReadsBeforeYield = 64;

}  // namespace

struct UnixPtyProcess::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& executor, pid_t childPid, IClock& clockToUse,
          const UnixPtyProcessOptions& options)
        : pid(childPid),
          clock(clockToUse),
          drainWindow(options.ExitDrainWindow),
          defaultWindow(options.DefaultWindow),
          signalByNumber(options.SignalByNumber ? options.SignalByNumber : ::kill),
          executor(executor),
          pidfd(executor) {}

    ~State() {
        if (master >= 0) ::close(master);
    }

    // True once reaped; exactly one caller reaps, and that one publishes the code before the flag.
    bool CheckExited() {
        {
            std::lock_guard lock(reapMutex);
            if (exited.load(std::memory_order_acquire)) return true;
            Platform::Process::ExitStatus status;
            IClock::TimePoint seenAt{};
            const int reaped = Platform::Process::PidfdTryReap(pidfd.native_handle(), status, [&] {
                seenAt = clock.Now();
                // Whatever the program left in its group would outlive its worktree, and may hold
                // the terminal open. Now or never: once reaped, the number is free for any new group
                // leader (another agent, a git, the user's shell job), so nothing is signalled by
                // number after.
                signalByNumber(-pid, SIGKILL);
            });
            if (reaped != 0) return false;
            exitCode.store(status.ExitCode, std::memory_order_relaxed);
            exitedAt = seenAt;
            exited.store(true, std::memory_order_release);
        }
        OnReaped();
        return true;
    }

    void OnReaped() {
        // A grandchild that had left the group (a session or a group of its own) survived the kill
        // and may hold the terminal open, and then no end of file ever comes. It is out of reach:
        // the reaped child's number names nothing of ours any more. The output ends after the drain.
        auto self = shared_from_this();
        clock.CallAt(clock.Now() + drainWindow, CancelToken::None(), [self] { self->drained.Cancel(); });
        // Last: a woken waiter may end its owner, and the clock with it.
        exitedSignal.Cancel();
    }

    void WatchExit() {
        pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                         [self = shared_from_this()](boost::system::error_code error) {
                             if (self->CheckExited() || error) return;
                             self->WatchExit();
                         });
    }

    bool Signal(int signalNumber) noexcept {
        if (exited.load(std::memory_order_acquire)) return false;
        return Platform::Process::PidfdSendSignal(pidfd.native_handle(), signalNumber) == 0;
    }

    asio::awaitable<void> WaitExitedAsync(IClock::Duration limit) {
        if (CheckExited()) co_return;
        try {
            co_await Platform::Async::DelayAsync(limit, clock, exitedSignal.Token());
        } catch (const OperationCancelledException&) {
        }
        CheckExited();
    }

    asio::awaitable<void> TerminateAsync(IClock::Duration window) {
        if (CheckExited()) co_return;
        Signal(SIGTERM);
        co_await WaitExitedAsync(window);
        if (!CheckExited()) {
            Signal(SIGKILL);
            CheckExited();
        }
    }

    // A registration of the terminal with the reactor for waits, until Unwatch (or the close);
    // null once the terminal is closed or when no registration could be made.
    std::shared_ptr<asio::posix::stream_descriptor> Watch() {
        std::lock_guard lock(ioMutex);
        if (master < 0) return nullptr;
        const int copy = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return nullptr;
        auto watch = std::make_shared<asio::posix::stream_descriptor>(executor);
        boost::system::error_code error;
        watch->assign(copy, error);
        if (error) {
            ::close(copy);
            return nullptr;
        }
        watches.push_back(watch);
        return watch;
    }

    void Unwatch(const std::shared_ptr<asio::posix::stream_descriptor>& watch) {
        std::lock_guard lock(ioMutex);
        std::erase(watches, watch);
        boost::system::error_code ignored;
        watch->close(ignored);
    }

    // A deferred wait until the terminal is ready, started under ioMutex; it fails at once once the
    // terminal has been closed, and ends with operation_aborted when it is closed meanwhile.
    auto AsyncWait(std::shared_ptr<asio::posix::stream_descriptor> watch,
                   asio::posix::descriptor_base::wait_type type) {
        return asio::async_initiate<decltype(asio::deferred), void(boost::system::error_code)>(
            [self = shared_from_this(), watch = std::move(watch), type](auto handler) {
                std::unique_lock lock(self->ioMutex);
                if (watch->is_open()) {
                    watch->async_wait(type, std::move(handler));
                    return;
                }
                lock.unlock();
                auto executor = asio::get_associated_executor(handler, self->executor);
                asio::post(executor, [handler = std::move(handler)]() mutable {
                    std::move(handler)(asio::error::bad_descriptor);
                });
            },
            asio::deferred);
    }

    // Until the terminal is ready, or until the token fires: then the watch is closed under ioMutex,
    // which ends the wait with operation_aborted. A cancellation through the wait's own slot would
    // reach the reactor's record of the descriptor while another thread may be closing it.
    asio::awaitable<boost::system::error_code> WaitAsync(std::shared_ptr<asio::posix::stream_descriptor> watch,
                                                         asio::posix::descriptor_base::wait_type type,
                                                         CancelToken token) {
        auto registration = token.Register([self = shared_from_this(), watch] { self->Unwatch(watch); });
        auto [error] = co_await AsyncWait(watch, type)(asio::as_tuple(asio::use_awaitable));
        co_return error;
    }

    // What is readable right now, without waiting for the program (the line discipline may still
    // take a moment to hand over what the program wrote): -1 with errno when nothing is (EBADF once
    // closed, EAGAIN while the program writes nothing, EIO once its side has closed).
    ssize_t ReadNow(std::uint8_t* buffer, std::size_t size) {
        return OnTerminalNow([&](int fd) { return ::read(fd, buffer, size); });
    }

    ssize_t WriteNow(const std::uint8_t* bytes, std::size_t size) {
        return OnTerminalNow([&](int fd) { return ::write(fd, bytes, size); });
    }

    // Under ioMutex, so the descriptor cannot be closed (and its number reused) during the call.
    template <class Call>
    ssize_t OnTerminalNow(Call call) {
        std::lock_guard lock(ioMutex);
        if (master < 0) {
            errno = EBADF;
            return -1;
        }
        ssize_t n;
        do {
            n = call(master);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    // `bytes` belongs to the caller's frame, which awaits this one: no copy of a large paste.
    asio::awaitable<void> WriteAsync(asio::const_buffer bytes, CancelToken token) {
        if (bytes.size() == 0) co_return;
        const auto* data = static_cast<const std::uint8_t*>(bytes.data());
        auto link = CancelSource::CreateLinked({token, own.Token()});
        const auto linked = link.Token();
        AsyncSemaphore::Lease lease;
        try {
            lease = co_await writeLock.AcquireAsync(linked);
        } catch (const OperationCancelledException&) {
            throw OperationCancelledException(token.IsCancellationRequested() ? token : own.Token());
        }
        auto cancelled = [&] {
            return OperationCancelledException(token.IsCancellationRequested() ? token : own.Token());
        };
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // The lease may come at the very moment of the cancellation that ended the write before.
            if (linked.IsCancellationRequested()) throw cancelled();
            const ssize_t written = WriteNow(data + offset, bytes.size() - offset);
            if (written > 0) {
                VELMORANT_STAGE("terminal write");
                offset += static_cast<std::size_t>(written);
                continue;
            }
            const bool full = written < 0 && errno == EAGAIN;
            // Whatever the error: a disposal cancels before it kills the program and closes the
            // terminal, and the EIO of the closed side may come before the cancel is seen.
            if (!full && linked.IsCancellationRequested()) throw cancelled();
            // The program has gone or closed its side: typing into it has no effect to report.
            if (!full) co_return;
            // The program reads nothing for now: wait until its terminal takes more.
            auto watch = Watch();
            if (!watch) {
                if (linked.IsCancellationRequested()) throw cancelled();
                co_return;
            }
            const auto error = co_await WaitAsync(watch, asio::posix::descriptor_base::wait_write, linked);
            Unwatch(watch);
            if (error && linked.IsCancellationRequested()) throw cancelled();
            if (error) co_return;
        }
    }

    void Resize(std::uint16_t columns, std::uint16_t rows) {
        std::lock_guard lock(ioMutex);
        if (master >= 0) UnixPtyInterop::SetWinSize(master, rows, columns);
    }

    void Close() {
        std::lock_guard lock(ioMutex);
        if (master >= 0) ::close(master);
        master = -1;
        // Every wait on the terminal ends with it.
        for (auto& watch : watches) {
            boost::system::error_code ignored;
            watch->close(ignored);
        }
        watches.clear();
    }

    const pid_t pid;
    IClock& clock;
    const IClock::Duration drainWindow;
    const IClock::Duration defaultWindow;
    const std::function<int(pid_t, int)> signalByNumber;

    const asio::any_io_executor executor;
    std::mutex ioMutex;
    int master = -1;  // guarded by ioMutex; -1 once closed
    // The registrations of waits under way; guarded by ioMutex.
    std::vector<std::shared_ptr<asio::posix::stream_descriptor>> watches;
    std::mutex reapMutex;
    asio::posix::stream_descriptor pidfd;  // open until the state goes, so waitid never meets a reused number

    std::atomic<int> exitCode{0};
    IClock::TimePoint exitedAt{};  // written once, before the flag, like the code
    std::atomic<bool> exited{false};
    std::atomic<bool> disposed{false};
    CancelSource own;           // fired by disposal: ends every stream and write
    CancelSource exitedSignal;  // fired once the child has been reaped
    CancelSource drained;       // fired once the drain window after the reap has passed
    AsyncSemaphore writeLock{1};
};

namespace {

class UnixPtyOutputStream final : public IPtyOutputStream {
public:
    UnixPtyOutputStream(std::shared_ptr<UnixPtyProcess::State> state, const CancelToken& caller)
        : state_(std::move(state)),
          disposedAtOpen_(state_->disposed.load()),
          stop_(CancelSource::CreateLinked({caller, state_->own.Token()})),
          readCancel_(CancelSource::CreateLinked({stop_.Token(), state_->drained.Token()})) {}

    asio::awaitable<std::optional<std::vector<std::uint8_t>>> NextAsync() override {
        if (ended_) co_return std::nullopt;
        if (disposedAtOpen_) {
            ended_ = true;
            throw std::runtime_error("The pseudo-terminal process has been disposed.");
        }
        for (;;) {
            if (stop_.IsCancellationRequested()) co_return End();
            if (state_->drained.IsCancellationRequested()) {
                const ssize_t n = state_->ReadNow(buffer_.data(), buffer_.size());
                if (n > 0) co_return Chunk(static_cast<std::size_t>(n));
                co_return End();
            }
            // A reader that always finds output would keep its thread to itself: every so many
            // chunks it lets the work queued behind it run first.
            if (++readsInARow_ >= ReadsBeforeYield) {
                readsInARow_ = 0;
                co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            }
            const ssize_t n = state_->ReadNow(buffer_.data(), buffer_.size());
            if (n > 0) {
                VELMORANT_STAGE("terminal readable");
                // A second chunk without a wait: output is pouring in, and the watch would only
                // wake a thread for every piece of it.
                if (watch_ && ++readsSinceWait_ >= 2) Unwatch();
                co_return Chunk(static_cast<std::size_t>(n));
            }
            // End of file, EIO (the child's side has closed) and every other error end the output
            // normally.
            if (n == 0 || errno != EAGAIN) co_return End();
            readsInARow_ = 0;
            readsSinceWait_ = 0;
            if (!watch_) watch_ = state_->Watch();
            if (!watch_) co_return End();
            const auto error =
                co_await state_->WaitAsync(watch_, asio::posix::descriptor_base::wait_read, readCancel_.Token());
            if (!error) continue;
            // The tokens end a wait by closing its watch, even before it began (the loop sees which
            // fired); otherwise the terminal itself has closed.
            if (readCancel_.IsCancellationRequested()) {
                Unwatch();
                continue;
            }
            co_return End();
        }
    }

    ~UnixPtyOutputStream() override { Unwatch(); }

private:
    std::vector<std::uint8_t> Chunk(std::size_t n) const { return {buffer_.begin(), buffer_.begin() + n}; }

    void Unwatch() {
        if (watch_) state_->Unwatch(watch_);
        watch_.reset();
    }

    std::optional<std::vector<std::uint8_t>> End() {
        ended_ = true;
        Unwatch();
        state_->CheckExited();
        return std::nullopt;
    }

    std::shared_ptr<UnixPtyProcess::State> state_;
    const bool disposedAtOpen_;
    CancelSource stop_;
    CancelSource readCancel_;
    bool ended_ = false;
    int readsInARow_ = 0;
    int readsSinceWait_ = 0;
    // Held from a wait for output until output pours in (or the stream ends).
    std::shared_ptr<asio::posix::stream_descriptor> watch_;
    std::array<std::uint8_t, ReadBufferBytes> buffer_{};
};

}  // namespace

std::unique_ptr<UnixPtyProcess> UnixPtyProcess::Spawn(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& workingFolder,
                                                      const PtyEnvironment& environment, std::uint16_t columns,
                                                      std::uint16_t rows, IClock& clock,
                                                      const UnixPtyProcessOptions& options) {
    Platform::Process::ExecArguments argv(program, arguments);
    Platform::Process::CheckNoNul(workingFolder, "the working folder");

    Platform::Process::EnvironmentBlock block;
    block.Set("TERM", "xterm-256color");
    block.Set("LANG", "en_US.UTF-8");
    block.Set("COLUMNS", std::to_string(columns));
    block.Set("LINES", std::to_string(rows));
    // An agent started from inside another agent's session must not think it is nested in it.
    block.Remove("CLAUDECODE");
    block.Remove("CLAUDE_CODE_ENTRYPOINT");
    block.Remove("ANTHROPIC_API_KEY");
    for (const auto& [name, value] : environment) block.Set(name, value);
    // Never run the agent in the daemon's own folder: a folder it cannot enter ends it.
    const Platform::Process::ExecPlan plan(std::move(argv), std::move(block), workingFolder);

    int masterFd = -1;
    const pid_t pid = UnixPtyInterop::ForkPty(masterFd, UnixPtyInterop::WinSize{rows, columns, 0, 0});
    if (pid < 0) {
        const int error = errno;
        throw Platform::Process::ProcessStartException("forkpty failed: errno " + std::to_string(error),
                                                       std::error_code(error, std::generic_category()));
    }
    // forkpty made the child a session leader with the terminal as its controlling terminal.
    if (pid == 0) plan.ExecInChild();

    // Other programs started from now on must not inherit this terminal.
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    // Reads are tried at once before waiting (see NextAsync); they must never block a pool thread.
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    const int pidfd = Platform::Process::PidfdOpen(pid);
    if (pidfd < 0) {
        // Without a pidfd the child cannot be watched safely; end it rather than leave it unattended.
        const int error = errno;
        ::kill(pid, SIGKILL);
        Platform::Process::ReapBlocking(pid);
        ::close(masterFd);
        throw Platform::Process::ProcessStartException("Cannot watch '" + program + "': errno " + std::to_string(error),
                                                       std::error_code(error, std::generic_category()));
    }

    const auto executor = options.Executor ? options.Executor : Platform::Async::SharedExecutor();
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>(executor, pid, clock, options);
        state->pidfd.assign(pidfd);
    } catch (...) {
        ::kill(pid, SIGKILL);
        Platform::Process::ReapBlocking(pid);
        ::close(pidfd);
        ::close(masterFd);
        throw;
    }
    try {
        // The state's from here on: it closes the terminal.
        state->master = masterFd;
        state->WatchExit();
    } catch (...) {
        // The pidfd is the state's now: the kill goes through it, and the state reaps on its way out.
        state->Close();
        state->Signal(SIGKILL);
        Platform::Process::ReapBlocking(pid);
        throw;
    }
    return std::unique_ptr<UnixPtyProcess>(new UnixPtyProcess(std::move(state)));
}

UnixPtyProcess::~UnixPtyProcess() {
    if (state_->disposed.exchange(true)) return;
    state_->own.Cancel();
    // The group follows once the child's exit is seen (see CheckExited), as the pidfd watch goes on.
    state_->Signal(SIGKILL);
    state_->Close();
}

int UnixPtyProcess::Pid() const noexcept { return state_->pid; }

bool UnixPtyProcess::HasExited() const noexcept { return state_->exited.load(std::memory_order_acquire); }

std::optional<int> UnixPtyProcess::ExitCode() const noexcept {
    if (!HasExited()) return std::nullopt;
    return state_->exitCode.load(std::memory_order_relaxed);
}

std::optional<IPtyProcess::TimePoint> UnixPtyProcess::ExitedAt() const noexcept {
    if (!HasExited()) return std::nullopt;
    return state_->exitedAt;
}

std::unique_ptr<IPtyOutputStream> UnixPtyProcess::ReadOutputAsync(CancelToken token) {
    return std::make_unique<UnixPtyOutputStream>(state_, token);
}

// The frame holds the state: a pending write may outlive this object.
asio::awaitable<void> UnixPtyProcess::WriteAsync(std::string text, CancelToken token) {
    auto state = state_;
    co_await state->WriteAsync(asio::buffer(text), std::move(token));
}

asio::awaitable<void> UnixPtyProcess::WriteAsync(std::vector<std::uint8_t> bytes, CancelToken token) {
    auto state = state_;
    co_await state->WriteAsync(asio::buffer(bytes), std::move(token));
}

void UnixPtyProcess::Resize(std::uint16_t columns, std::uint16_t rows) { state_->Resize(columns, rows); }

asio::awaitable<void> UnixPtyProcess::TerminateAsync(std::optional<Duration> window) {
    auto state = state_;
    co_await state->TerminateAsync(window.value_or(state->defaultWindow));
}

asio::awaitable<void> UnixPtyProcess::WaitForExitAsync(std::optional<Duration> limit) {
    auto state = state_;
    co_await state->WaitExitedAsync(limit.value_or(state->defaultWindow));
}

asio::awaitable<void> UnixPtyProcess::DisposeAsync() {
    auto state = state_;
    if (state->disposed.exchange(true)) co_return;
    state->own.Cancel();
    // A child that exits from here on takes its group with it (see CheckExited); one reaped long
    // ago took it then, and its number is nobody's to signal now.
    if (!state->CheckExited()) co_await state->TerminateAsync(state->defaultWindow);
    state->Close();
}

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
