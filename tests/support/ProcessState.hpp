// Whether a process still runs, its status fields, memory and CPU time, as /proc shows them.
// Plain functions of the process id; safe from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "support/TempFolder.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace Velmorant::Tests::Support {

// Ended, or a zombie nobody has reaped yet: either way it no longer runs.
inline bool Runs(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The text after "<field>:" in /proc/<pid>/status; none when the field (or the process) is absent.
inline std::optional<std::string> StatusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return std::nullopt;
}

// A status field in kibibytes ("VmHWM" the peak resident memory, "VmRSS"); 0 when absent.
inline std::uint64_t StatusKibibytes(pid_t pid, const std::string& field) {
    const auto value = StatusField(pid, field);
    return value ? std::stoull(*value) : 0;
}

inline double ResidentMegabytes(pid_t pid) { return static_cast<double>(StatusKibibytes(pid, "VmRSS")) / 1024.0; }

// User plus system time, in seconds.
inline double CpuSeconds(pid_t pid) {
    const std::string content = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses; the fields start after its last ")".
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace Velmorant::Tests::Support
