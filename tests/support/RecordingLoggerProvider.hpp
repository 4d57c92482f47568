// The tests' log recorder: a logger provider that keeps every entry it receives, in order, with a
// bounded wait for an entry to arrive. Thread-safe: loggers may write from any thread.
#pragma once

#include "platform/log/ILogger.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Velmorant::Tests::Support {

using namespace std::chrono_literals;

struct RecordedEntry {
    std::string Category;
    Platform::Log::LogLevel Level = Platform::Log::LogLevel::None;
    std::int32_t EventId = 0;
    std::string EventName;
    std::string Message;
    // DescribeException of the attached error; empty without one.
    std::string Error;
    bool HasError = false;
};

class RecordingLoggerProvider final : public Platform::Log::ILoggerProvider {
public:
    std::shared_ptr<Platform::Log::ILogger> CreateLogger(std::string_view category) override;

    [[nodiscard]] std::vector<RecordedEntry> Entries() const;
    // The entries with this event name.
    [[nodiscard]] std::vector<RecordedEntry> Named(std::string_view eventName) const;
    [[nodiscard]] std::vector<std::string> Messages() const;
    void Clear();

    // Until an entry with exactly this message was recorded (true), or `timeout` passed.
    bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s) const;
    // Until `count` entries with this event name were recorded (true), or `timeout` passed.
    bool WaitForEvent(const std::string& eventName, std::size_t count = 1,
                      std::chrono::milliseconds timeout = 10s) const;

    void Add(RecordedEntry entry);

    // Shared with the loggers, so that a logger kept by the code under test outlives the provider safely.
    struct Records {
        std::mutex Mutex;
        std::condition_variable Changed;
        std::vector<RecordedEntry> Entries;
    };

private:
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace Velmorant::Tests::Support
