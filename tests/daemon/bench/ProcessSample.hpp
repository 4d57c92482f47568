// CPU time and resident memory of a running process, read from /proc, for the whole-daemon benches.
// Plain functions of the process id; safe from any thread.
#pragma once

#include <unistd.h>

#include "daemon/faults/ProcessState.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace Velmorant::Tests::Bench {

// User plus system time, in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), {});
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

inline double ResidentMegabytes(pid_t pid) {
    return static_cast<double>(Faults::StatusKibibytes(pid, "VmRSS")) / 1024.0;
}

}  // namespace Velmorant::Tests::Bench
