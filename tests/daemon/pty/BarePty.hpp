// The bare baseline of the terminal benchmarks: a program on a plain forkpty (120x40) with the
// process's own environment plus a few variables, read with blocking reads. One thread at a time.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>
#include "platform/async/SystemClock.hpp"

extern char** environ;

namespace Velmorant::Tests::Bench {

struct BarePty {
    pid_t Pid = -1;
    int Master = -1;

    BarePty(const std::string& program, std::vector<std::string> variables) {
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        struct winsize size {
            40, 120, 0, 0
        };
        Pid = ::forkpty(&Master, nullptr, nullptr, &size);
        // Thrown before the destructor could kill(-1, ...), which reaches every process of the user.
        if (Pid < 0) throw std::runtime_error("forkpty failed");
        if (Pid == 0) {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~BarePty() {
        ::kill(Pid, SIGKILL);
        int status = 0;
        ::waitpid(Pid, &status, 0);
        ::close(Master);
    }
    BarePty(const BarePty&) = delete;
    BarePty& operator=(const BarePty&) = delete;

    // Reads until `text` has come (or the program's output ends); false when it ended first.
    bool ReadUntil(const std::string& text) {
        std::string seen;
        char buffer[4096];
        while (seen.find(text) == std::string::npos) {
            const ssize_t n = ::read(Master, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads whatever arrives within `quiet` of the last byte.
    void Drain(std::chrono::milliseconds quiet) {
        char buffer[4096];
        for (pollfd ready{Master, POLLIN, 0}; ::poll(&ready, 1, static_cast<int>(quiet.count())) > 0;)
            if (::read(Master, buffer, sizeof buffer) <= 0) break;
    }

    // Reads to the end, adding what came to total; the seconds from the first byte to the end (the
    // program makes its data before it writes any of it).
    double DrainSeconds(std::size_t& total) {
        char buffer[4096];
        std::chrono::steady_clock::time_point first;
        for (;;) {
            const ssize_t n = ::read(Master, buffer, sizeof buffer);
            if (n <= 0) break;
            if (first == std::chrono::steady_clock::time_point{})
                first = Platform::Async::SystemClock::Instance().Now();
            total += static_cast<std::size_t>(n);
        }
        return std::chrono::duration<double>(Platform::Async::SystemClock::Instance().Now() - first).count();
    }
};

}  // namespace Velmorant::Tests::Bench
