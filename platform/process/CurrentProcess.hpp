// Facts about the running process and its process-wide signal set-up.
// Stateless; safe to call from any thread.
#pragma once

#include <string_view>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace Platform::Process {

pid_t CurrentProcessId() noexcept;

// When the kernel started this process: /proc/self/stat's start tick over the boot time of
// /proc/stat ("btime", whole seconds, so the value is the same on every read). Kernel-tick
// resolution. Empty when either cannot be read.
std::optional<std::chrono::system_clock::time_point> TryGetCurrentProcessStartTime();

// The executable this process runs (/proc/self/exe). Raises std::filesystem::filesystem_error.
std::filesystem::path CurrentExecutablePath();

// Ignores SIGPIPE in this process, so a write to a closed pipe or socket fails with EPIPE instead of
// ending the daemon. Children still start with the default disposition. Call once at start-up.
void IgnoreBrokenPipeSignal() noexcept;

// Sets the allocator up for a process that runs for days with bursts of output on many threads:
// glibc's default per-thread arenas and its self-raising mmap and trim thresholds keep the peak of a
// burst resident long after its buffers are freed. Call once at start-up, before the thread pool.
void LimitRetainedHeap() noexcept;

// Writes text and a line feed to standard error in full before returning (retrying interrupted
// writes); when standard error is gone there is nowhere left to report to, so it gives up quietly.
void WriteStandardErrorLine(std::string_view text) noexcept;

}  // namespace Platform::Process
