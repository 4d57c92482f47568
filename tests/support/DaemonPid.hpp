// The pid a daemon a test started wrote to its pid file, and the one way the tests signal it by
// that pid. Plain functions; safe from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/TempFolder.hpp"

namespace Velmorant::Tests::Support {

// The number on the pid file's first line; throws std::invalid_argument when there is none.
inline pid_t ReadPidFile(const std::filesystem::path& file) {
    const auto text = ReadWholeFile(file);
    return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

// kill(2) to a daemon by the pid read from its pid file. A pid not read yet (-1) or not positive
// is refused with ESRCH: kill(-1, ...) reaches every process of the user and kill(0, ...) the
// test's own group, so a daemon that failed to start would take the test runner down with it.
inline int SignalDaemon(pid_t pid, int signalNumber) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid, signalNumber);
}

}  // namespace Velmorant::Tests::Support
