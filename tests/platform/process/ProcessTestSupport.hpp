// Helpers for tests of real child processes: watching reaped and foreign pids, killing a group left behind.
// Each helper is used by one test thread at a time.
#pragma once

#include "platform/process/ChildProcess.hpp"
#include "support/Await.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform::Process::Testing {

namespace asio = boost::asio;

using Velmorant::Tests::Support::Await;

// True when pid is no child of this process any more, i.e. it has been reaped.
inline bool IsReaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Waits, up to a generous bound that only a fault reaches, until a process that is not our child
// has ended; its pidfd becomes readable at that moment, whoever reaps it.
inline bool EndsWithin(pid_t pid, int timeoutMs) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeoutMs);
    ::close(fd);
    return ready == 1;
}

// Live processes whose environment carries mark ("NAME=value"): finds whatever a test started and
// failed to end, however deep it sits below the test.
inline std::vector<pid_t> ProcessesMarkedWith(const std::string& mark) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = Velmorant::Tests::Support::ReadWholeFile(entry.path() / "environ");
        std::string needle = mark;
        needle.push_back('\0');
        if (environment.rfind(needle, 0) == 0 || environment.find('\0' + needle) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The processes whose parent is `parent`, in any state (zombies included), as one look at /proc
// finds them.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = Velmorant::Tests::Support::ReadWholeFile(entry.path() / "stat");
        // The name in parentheses may hold anything; the state and the parent follow its end.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t of = 0;
        fields >> state >> of;
        if (of == parent) found.push_back(std::stoi(name));
    }
    return found;
}

inline bool IsAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Kills a test's child group when the test ends early, so a failed test leaves nothing running.
class KillOnExit {
public:
    explicit KillOnExit(ChildProcess& child) : child_(child) {}
    ~KillOnExit() { child_.KillProcessGroup(); }
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;

private:
    ChildProcess& child_;
};

}  // namespace Platform::Process::Testing
