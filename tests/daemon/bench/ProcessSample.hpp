// Resident memory of a running process, for the whole-daemon benches, beside the shared /proc
// readers. Plain functions of the process id; safe from any thread.
#pragma once

#include <sys/types.h>

#include "support/ProcessState.hpp"

namespace Velmorant::Tests::Bench {

using Support::CpuSeconds;

inline double ResidentMegabytes(pid_t pid) {
    return static_cast<double>(Support::StatusKibibytes(pid, "VmRSS")) / 1024.0;
}

}  // namespace Velmorant::Tests::Bench
