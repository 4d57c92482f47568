// Facts about the running process from /proc, and its SIGPIPE disposition.
// Stateless; safe to call from any thread.
#include "platform/process/CurrentProcess.hpp"

#include "platform/process/ProcessTable.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace Platform::Process {
namespace {

std::optional<long long> ReadStartTicks() {
    const auto stat = TryReadProcessStat(::getpid());
    if (!stat) return std::nullopt;
    return static_cast<long long>(stat->StartTicks);
}

std::optional<long long> ReadBootTimeSeconds() {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            long long seconds = 0;
            if (stat >> seconds) return seconds;
            return std::nullopt;
        }
        stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

pid_t CurrentProcessId() noexcept { return ::getpid(); }

std::optional<std::chrono::system_clock::time_point> TryGetCurrentProcessStartTime() {
    const auto ticks = ReadStartTicks();
    const auto bootSeconds = ReadBootTimeSeconds();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !bootSeconds || ticksPerSecond <= 0) return std::nullopt;
    using namespace std::chrono;
    const auto sinceBoot = duration_cast<system_clock::duration>(
        duration<long double>(static_cast<long double>(*ticks) / static_cast<long double>(ticksPerSecond)));
    return system_clock::time_point(seconds(*bootSeconds)) + sinceBoot;
}

std::filesystem::path CurrentExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe"); }

void IgnoreBrokenPipeSignal() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void LimitRetainedHeap() noexcept {
    // Fixed thresholds: large blocks are mapped and unmapped on their own, and freed memory at the
    // top of a heap goes back to the system; two arenas keep threads from spreading it further.
    constexpr int Threshold = 128 * 1024;
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, Threshold);
    ::mallopt(M_TRIM_THRESHOLD, Threshold);
}

void WriteStandardErrorLine(std::string_view text) noexcept {
    try {
        std::string line(text);
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    } catch (...) {
    }
}

}  // namespace Platform::Process
