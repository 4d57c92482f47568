// Reading /proc and ending a process group's remains; see ProcessTable.hpp.
// Stateless; safe from any thread.
#include "platform/process/ProcessTable.hpp"

#include "platform/process/Pidfd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <vector>

namespace Platform::Process {
namespace {

namespace fs = std::filesystem;

struct Member {
    pid_t Pid = 0;
    pid_t GroupId = 0;
    std::uint64_t StartTicks = 0;
};

// The live members of the groups, one look at /proc; a group whose number now names a process
// that started at another tick has none. The kernel hands out a group's number again only once
// every member has gone, so such a group is no more.
std::vector<Member> MembersOf(const std::vector<RecordedProcessGroup>& groups) {
    std::vector<Member> members;
    std::set<pid_t> passedOn;
    const pid_t self = ::getpid();
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto stat = TryReadProcessStat(pid);
        if (!stat) continue;
        for (const auto& group : groups) {
            if (pid == group.GroupId && stat->StartTicks != group.LeaderStartTicks) passedOn.insert(group.GroupId);
            if (pid == self || stat->GroupId != group.GroupId || stat->StartTicks < group.LeaderStartTicks) continue;
            if (stat->State == 'Z' || stat->State == 'X') continue;
            members.push_back({pid, group.GroupId, stat->StartTicks});
        }
    }
    std::erase_if(members, [&](const Member& member) { return passedOn.contains(member.GroupId); });
    return members;
}

class Pidfds {
public:
    Pidfds() = default;
    Pidfds(const Pidfds&) = delete;
    Pidfds& operator=(const Pidfds&) = delete;
    ~Pidfds() {
        for (const int fd : fds_) ::close(fd);
    }

    // A pidfd of the member, opened first and then checked: a pidfd taken on a later process of
    // the same number fails the start-time check, or names a process already gone (the old one was
    // reaped before its number passed on), and a signal through it then reaches nobody.
    bool Open(const Member& member) {
        const int fd = PidfdOpen(member.Pid);
        if (fd < 0) return false;
        const auto now = TryReadProcessStat(member.Pid);
        if (!now || now->StartTicks != member.StartTicks || now->GroupId != member.GroupId) {
            ::close(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }

    bool SignalLast(int signalNumber) { return PidfdSendSignal(fds_.back(), signalNumber) == 0; }

    // Waits until every process has ended or the grace window has passed; how many are left.
    std::size_t WaitForEnd(std::chrono::milliseconds grace) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + grace;
        std::vector<int> waiting = fds_;
        while (!waiting.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::vector<pollfd> watch;
            for (const int fd : waiting) watch.push_back({fd, POLLIN, 0});
            const auto timeout = static_cast<int>(std::max<long long>(left.count(), 0));
            const int ready = ::poll(watch.data(), watch.size(), timeout);
            if (ready < 0 && errno != EINTR) break;
            waiting.clear();
            for (const auto& fd : watch)
                if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) waiting.push_back(fd.fd);
            if (ready == 0 || Clock::now() >= deadline) break;
        }
        return waiting.size();
    }

    bool HasEnded(std::size_t index) const {
        pollfd watch{fds_[index], POLLIN, 0};
        return ::poll(&watch, 1, 0) == 1;
    }

    std::size_t Size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

}  // namespace

std::optional<ProcessStat> TryReadProcessStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // Field 2 is the command name in parentheses and may itself hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessStat stat;
    std::string skipped;
    long long parent = 0;
    long long group = 0;
    if (!(fields >> stat.State >> parent >> group)) return std::nullopt;
    stat.GroupId = static_cast<pid_t>(group);
    for (int index = 6; index < 22; ++index)
        if (!(fields >> skipped)) return std::nullopt;
    if (!(fields >> stat.StartTicks)) return std::nullopt;
    return stat;
}

std::optional<std::string> TryReadBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(in, id) || id.empty()) return std::nullopt;
    return id;
}

ProcessGroupEnding EndProcessGroupRemains(const std::vector<RecordedProcessGroup>& groups,
                                          std::chrono::milliseconds grace) {
    ProcessGroupEnding ending;
    std::vector<RecordedProcessGroup> valid;
    for (const auto& group : groups)
        if (group.GroupId > 1) valid.push_back(group);
    if (valid.empty()) return ending;
    {
        Pidfds terminated;
        for (const auto& member : MembersOf(valid))
            if (terminated.Open(member) && terminated.SignalLast(SIGTERM)) ++ending.Terminated;
        terminated.WaitForEnd(grace);
    }
    Pidfds killed;
    for (const auto& member : MembersOf(valid))
        if (killed.Open(member) && !killed.HasEnded(killed.Size() - 1) && killed.SignalLast(SIGKILL)) ++ending.Killed;
    ending.Left = killed.WaitForEnd(grace);
    return ending;
}

}  // namespace Platform::Process
