// Helpers for tests of programs on real pseudo-terminals: the waits of tests/support, reading a
// stream up to a marker under a guard, ending the fake agent by typing, waiting until a child has
// been reaped, watching what is signalled by number.
// Each helper belongs to one test thread.
#pragma once

#include "platform/async/CancelSource.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "support/Await.hpp"
#include "velmorant-daemon/Pty/IPtyProcess.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmorant::Cli::Daemon::Pty::Testing {

using namespace std::chrono_literals;

inline const std::string FakeClaude = std::string(FAKE_AGENT_BIN_DIR) + "/claude";

using Velmorant::Tests::Support::Await;

// Reads one process's output; the stream ends on its own after the guard's 30 s at the latest.
class OutputReader {
public:
    explicit OutputReader(IPtyProcess& process) {
        guard_.CancelAfter(30s, Platform::Async::SystemClock::Instance());
        stream_ = process.ReadOutputAsync(guard_.Token());
    }

    // False when the output ended without the marker.
    bool ReadUntil(const std::string& marker) {
        while (Text.find(marker, scanned_) == std::string::npos) {
            if (!ReadOne()) return false;
        }
        scanned_ = Text.find(marker, scanned_) + marker.size();
        return true;
    }

    void ReadToEnd() {
        while (ReadOne()) {
        }
    }

    bool ReadOne() {
        if (Ended) return false;
        auto chunk = Await(stream_->NextAsync());
        if (!chunk) {
            Ended = true;
            return false;
        }
        ChunkSizes.push_back(chunk->size());
        Text.append(chunk->begin(), chunk->end());
        return true;
    }

    IPtyOutputStream& Stream() { return *stream_; }
    bool GuardFired() const { return guard_.IsCancellationRequested(); }

    std::string Text;
    std::vector<std::size_t> ChunkSizes;
    bool Ended = false;

private:
    Platform::Async::CancelSource guard_;
    std::unique_ptr<IPtyOutputStream> stream_;
    std::size_t scanned_ = 0;
};

// The fake agent's own way out: "/exit" typed, its "BYE" and the rest of its output read, exit
// code 0, disposed.
inline void ExitByTyping(IPtyProcess& process, OutputReader& reader) {
    Await(process.WriteAsync(std::string("/exit\r")));
    EXPECT_TRUE(reader.ReadUntil("BYE"));
    reader.ReadToEnd();
    Await(process.WaitForExitAsync());
    EXPECT_EQ(process.ExitCode(), 0);
    Await(process.DisposeAsync());
}

// The child is reaped in the background once it ends; this waits for that, up to a bound only a
// fault reaches.
inline bool ReapedWithin(pid_t pid, std::chrono::milliseconds bound = 10s) {
    return Velmorant::Tests::Support::WaitUntil([pid] { return Platform::Process::Testing::IsReaped(pid); }, bound,
                                                10ms);
}

// Every signal the process layer sends by number, each with whether the number was still held by
// the child, unreaped, at that moment. A signal to a number no longer held is recorded and not sent:
// that number may name any process by now. Shared with the process's state, which may outlive it.
class SignalsByNumber {
public:
    struct Sent {
        pid_t Target;
        int Signal;
        bool Held;
    };

    static std::function<int(pid_t, int)> Into(const std::shared_ptr<SignalsByNumber>& log) {
        return [log](pid_t target, int signalNumber) {
            const bool held = !Platform::Process::Testing::IsReaped(target < 0 ? -target : target);
            {
                std::lock_guard lock(log->mutex_);
                log->sent_.push_back({target, signalNumber, held});
            }
            if (held) return ::kill(target, signalNumber);
            errno = ESRCH;
            return -1;
        };
    }

    std::vector<Sent> All() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The calls that reached a number after its child had been reaped, as text for a failure.
    std::string AfterTheReap() const {
        std::string text;
        for (const auto& sent : All())
            if (!sent.Held) text += "kill(" + std::to_string(sent.Target) + ", " + std::to_string(sent.Signal) + ") ";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// What the fake agent's "binary" scenario writes for FAKE_AGENT_BYTES and FAKE_AGENT_SEED.
inline std::string Pseudorandom(std::size_t total, std::uint64_t seed) {
    std::uint64_t state = seed | 1;
    std::string bytes;
    while (bytes.size() < total) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes.push_back(static_cast<char>(state & 0xFF));
    }
    return bytes;
}

// The fake agent's record: "key=value" lines, and "env NAME=VALUE" lines gathered in Environment.
struct AgentRecord {
    std::map<std::string, std::string> Values;
    std::map<std::string, std::string> Environment;
    bool Exists = false;

    static AgentRecord Read(const std::string& path) {
        AgentRecord record;
        std::ifstream in(path);
        record.Exists = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("env ", 0) == 0) {
                const auto equals = line.find('=');
                record.Environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
            } else if (const auto equals = line.find('='); equals != std::string::npos) {
                record.Values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return record;
    }

    // Every record in a folder that FAKE_AGENT_RECORD named (one "<pid>.txt" per started program).
    static std::vector<AgentRecord> AllIn(const std::string& folder) {
        std::vector<AgentRecord> records;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".txt") records.push_back(Read(entry.path().string()));
        return records;
    }
    // The program started for that agent id (its VELMORANT_AGENT_ID).
    static std::optional<AgentRecord> ForAgent(const std::string& folder, const std::string& agentId) {
        for (auto& record : AllIn(folder)) {
            const auto id = record.Environment.find("VELMORANT_AGENT_ID");
            if (id != record.Environment.end() && id->second == agentId) return record;
        }
        return std::nullopt;
    }
};

}  // namespace Velmorant::Cli::Daemon::Pty::Testing
