// Child processes over posix_spawnp, watched through pidfds registered with Asio.
// See ChildProcess.hpp for the threading contract.
#include "platform/process/ChildProcess.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/WithCancel.hpp"
#include "platform/process/EnvironmentBlock.hpp"
#include "platform/process/ExecArguments.hpp"
#include "platform/process/Pidfd.hpp"
#include "platform/process/ProcessStartException.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace Platform::Process {
namespace {

// Owns raw descriptors until they are handed on; closes whatever is left on every exit path.
struct FdSet {
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    ~FdSet() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int Take(int i) { return std::exchange(fds[i], -1); }
};

// Pipes above the standard descriptors: were one to land on 0 to 2 (a daemon started with a closed
// standard stream), the child's dup2 of another stream could overwrite it.
void MakePipe(const std::string& program, int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ProcessStartException("Cannot start '" + program + "': cannot create a pipe: " + std::strerror(errno),
                                    std::error_code(errno, std::generic_category()));
    for (int& fd : fds) {
        if (fd <= STDERR_FILENO) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            const int error = errno;
            ::close(fd);
            fd = moved;
            if (moved < 0) {
                for (int other : fds)
                    if (other >= 0) ::close(other);
                throw ProcessStartException(
                    "Cannot start '" + program + "': cannot create a pipe: " + std::strerror(error),
                    std::error_code(error, std::generic_category()));
            }
        }
    }
    readEnd = fds[0];
    writeEnd = fds[1];
}

// Removals first, then the variables set, each after the others (so the first of a name given
// twice is the one a reader finds).
EnvironmentBlock BuildEnvironment(const ProcessStartInfo& info) {
    EnvironmentBlock block;
    for (const auto& name : info.RemoveEnvironment) block.Remove(name);
    for (const auto& [name, value] : info.SetEnvironment) block.Remove(name);
    for (const auto& [name, value] : info.SetEnvironment) block.Append(name, value);
    return block;
}

std::string DescribeStartFailure(const ProcessStartInfo& info, int error) {
    if (!info.WorkingDirectory.empty()) {
        // posix_spawnp reports a failed chdir with the same errno values as a missing program;
        // look at the folder again to say which of the two it was.
        struct stat st {};
        int folderError = 0;
        if (::stat(info.WorkingDirectory.c_str(), &st) != 0)
            folderError = errno;
        else if (!S_ISDIR(st.st_mode))
            folderError = ENOTDIR;
        else if (::access(info.WorkingDirectory.c_str(), X_OK) != 0)
            folderError = errno;
        if (folderError != 0)
            return "Cannot start '" + info.Program + "': working folder '" + info.WorkingDirectory.string() +
                   "': " + std::strerror(folderError);
    }
    if (error == ENOENT && info.Program.find('/') == std::string::npos)
        return "Cannot start '" + info.Program + "': no such program on PATH";
    return "Cannot start '" + info.Program + "': " + std::strerror(error);
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

void Check(const std::string& program, int result, const char* what) {
    if (result != 0)
        throw ProcessStartException("Cannot start '" + program + "': " + what + ": " + std::strerror(result),
                                    std::error_code(result, std::generic_category()));
}

}  // namespace

ChildProcess ChildProcess::Start(const asio::any_io_executor& executor, const ProcessStartInfo& info) {
    const ExecArguments argv(info.Program, info.Arguments);
    CheckNoNul(info.WorkingDirectory.native(), "the working folder");
    EnvironmentBlock environment = BuildEnvironment(info);
    std::vector<char*> envp = environment.Pointers();

    SpawnResources spawn;
    // Index 2*i is the parent's end of stream i, 2*i+1 the child's end.
    FdSet fds;
    const StdioMode modes[3] = {info.StandardInput, info.StandardOutput, info.StandardError};
    for (int stream = 0; stream < 3; ++stream) {
        switch (modes[stream]) {
            case StdioMode::Inherit:
                break;
            case StdioMode::Null:
                Check(info.Program,
                      posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null",
                                                       stream == 0 ? O_RDONLY : O_WRONLY, 0),
                      "posix_spawn_file_actions_addopen");
                break;
            case StdioMode::Pipe: {
                int readEnd = -1;
                int writeEnd = -1;
                MakePipe(info.Program, readEnd, writeEnd);
                fds.fds[2 * stream] = stream == 0 ? writeEnd : readEnd;
                fds.fds[2 * stream + 1] = stream == 0 ? readEnd : writeEnd;
                Check(info.Program, posix_spawn_file_actions_adddup2(&spawn.actions, fds.fds[2 * stream + 1], stream),
                      "posix_spawn_file_actions_adddup2");
                break;
            }
        }
    }
    if (!info.WorkingDirectory.empty())
        Check(info.Program, posix_spawn_file_actions_addchdir_np(&spawn.actions, info.WorkingDirectory.c_str()),
              "posix_spawn_file_actions_addchdir_np");
    // Asio's sockets and descriptors opened by other code are not close-on-exec; a long-lived child
    // holding one would keep a port bound or a lock taken after the daemon lets go of it.
    Check(info.Program, posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    Check(info.Program, posix_spawnattr_setpgroup(&spawn.attributes, 0), "posix_spawnattr_setpgroup");
    Check(info.Program, posix_spawnattr_setsigmask(&spawn.attributes, &noSignals), "posix_spawnattr_setsigmask");
    Check(info.Program, posix_spawnattr_setsigdefault(&spawn.attributes, &allSignals), "posix_spawnattr_setsigdefault");
    Check(info.Program,
          posix_spawnattr_setflags(&spawn.attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    pid_t pid = -1;
    const int spawnError =
        posix_spawnp(&pid, argv.Program(), &spawn.actions, &spawn.attributes, argv.Argv(), envp.data());
    if (spawnError != 0)
        throw ProcessStartException(DescribeStartFailure(info, spawnError),
                                    std::error_code(spawnError, std::generic_category()));

    for (int stream = 0; stream < 3; ++stream) {
        const int childEnd = fds.Take(2 * stream + 1);
        if (childEnd >= 0) ::close(childEnd);
    }

    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        // Without a pidfd the child cannot be watched; end it rather than leave it unattended.
        const int error = errno;
        ::kill(-pid, SIGKILL);
        ReapBlocking(pid);
        throw ProcessStartException("Cannot watch '" + info.Program + "': " + std::strerror(error),
                                    std::error_code(error, std::generic_category()));
    }
    try {
        return ChildProcess(executor, pid, pidfd, fds.Take(0), fds.Take(2), fds.Take(4));
    } catch (const std::exception& e) {
        // The reactor refused a descriptor: nothing would watch the child, so it goes now.
        ::kill(-pid, SIGKILL);
        ReapBlocking(pid);
        throw ProcessStartException("Cannot watch '" + info.Program + "': " + e.what(),
                                    std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd, int stdinFd, int stdoutFd,
                           int stderrFd)
    : pid_(pid), pidfd_(executor), stdin_(executor), stdout_(executor), stderr_(executor) {
    // Each descriptor belongs to its member once assigned; those not reached yet are closed here.
    int* pending[] = {&pidfd, &stdinFd, &stdoutFd, &stderrFd};
    asio::posix::stream_descriptor* owners[] = {&pidfd_, &stdin_, &stdout_, &stderr_};
    try {
        for (int i = 0; i < 4; ++i) {
            if (*pending[i] < 0) continue;
            owners[i]->assign(*pending[i]);
            *pending[i] = -1;
        }
    } catch (...) {
        for (int* fd : pending)
            if (*fd >= 0) ::close(*fd);
        throw;
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() { Detach(); }

void ChildProcess::Detach() noexcept {
    boost::system::error_code ignored;
    stdin_.close(ignored);
    stdout_.close(ignored);
    stderr_.close(ignored);
    if (!pidfd_.is_open()) return;
    // Reaped now, or beyond reach (reaped elsewhere): nothing left to wait for.
    if (status_ || TryReap() != EAGAIN) {
        pidfd_.close(ignored);
        return;
    }
    try {
        // The waiter owns the pidfd; it reaps the child whenever it ends, long after this object.
        auto watcher = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd_));
        watcher->async_wait(asio::posix::descriptor_base::wait_read, [watcher](boost::system::error_code) {
            siginfo_t info{};
            PidfdWaitId(watcher->native_handle(), info, WEXITED | WNOHANG);
        });
    } catch (...) {
        // Only an exhausted allocator gets here; the child then stays a zombie until the daemon ends.
    }
}

// 0 when the child was reaped now, EAGAIN while it runs, another errno when waitid failed (ECHILD:
// someone else reaped it, against the rule above).
int ChildProcess::TryReap() noexcept {
    ExitStatus status;
    const int result = PidfdTryReap(pidfd_.native_handle(), status);
    if (result == 0) status_ = status;
    return result;
}

asio::awaitable<ExitStatus> ChildProcess::WaitForExitAsync(Async::CancelToken token) {
    // A wait has no effect to undo, so every kind of cancellation may end it.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    while (!status_) {
        const int reap = TryReap();
        if (reap == 0) break;
        if (reap != EAGAIN)
            throw boost::system::system_error(reap, boost::system::generic_category(), "waitid on child");
        auto [error] = co_await Async::RunWithCancelAsync(
            pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred), token);
        // The awaiting coroutine's own cancellation, the token being untouched.
        if (error == asio::error::operation_aborted) throw Async::OperationCancelledException();
        if (error) throw boost::system::system_error(error, "wait on child");
    }
    co_return *status_;
}

asio::awaitable<ExitStatus> ChildProcess::WaitForExitAsync(std::chrono::steady_clock::duration timeLimit,
                                                           Async::IClock& clock, Async::CancelToken token) {
    if (status_ || TryReap() == 0) co_return *status_;
    co_return co_await Async::WithTimeoutAsync(
        [this](Async::CancelToken limited) { return WaitForExitAsync(std::move(limited)); }, timeLimit, clock,
        std::move(token));
}

bool ChildProcess::Signal(int signalNumber) noexcept {
    // A pidfd names this very process: once it has been reaped the kernel answers ESRCH.
    if (!pidfd_.is_open()) return false;
    return PidfdSendSignal(pidfd_.native_handle(), signalNumber) == 0;
}

bool ChildProcess::Terminate() noexcept { return Signal(SIGTERM); }

bool ChildProcess::Kill() noexcept { return Signal(SIGKILL); }

bool ChildProcess::SignalProcessGroup(int signalNumber) noexcept {
    // The group id stays reserved while any member lives, so this cannot reach a stranger's group
    // unless every member has gone and a new process took the id and made itself a group leader.
    if (pid_ <= 0) return false;
    return ::kill(-pid_, signalNumber) == 0;
}

bool ChildProcess::KillProcessGroup() noexcept { return SignalProcessGroup(SIGKILL); }

}  // namespace Platform::Process
