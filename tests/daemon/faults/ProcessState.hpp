// Whether a process still runs, and its memory, as /proc shows them to the fault scenarios.
// Plain functions of the process id; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace Velmorant::Tests::Faults {

// Ended, or a zombie nobody has reaped yet: either way it no longer runs.
inline bool Runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A field of /proc/<pid>/status in kibibytes ("VmHWM" the peak resident memory, "VmRSS"); 0 when
// absent.
inline std::uint64_t StatusKibibytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

}  // namespace Velmorant::Tests::Faults
