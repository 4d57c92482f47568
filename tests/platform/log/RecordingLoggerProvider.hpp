// A logger provider for tests: keeps every entry it receives, in order. Thread-safe.
#pragma once

#include "platform/log/ExceptionText.hpp"
#include "platform/log/ILogger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::Log::Testing {

struct RecordedEntry {
    std::string Category;
    LogLevel Level;
    std::int32_t EventId;
    std::string EventName;
    std::string Message;
    // DescribeException of the attached error; empty without one.
    std::string Error;
};

class RecordingLoggerProvider final : public ILoggerProvider {
public:
    std::shared_ptr<ILogger> CreateLogger(std::string_view) override { return std::make_shared<Sink>(*this); }

    std::vector<RecordedEntry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    class Sink final : public ILogger {
    public:
        explicit Sink(RecordingLoggerProvider& owner) : owner_(owner) {}
        bool IsEnabled(LogLevel level) const override { return level != LogLevel::None; }
        void Log(const LogEntry& entry) override {
            RecordedEntry copy{std::string(entry.Category), entry.Level,           entry.EventId,
                               std::string(entry.EventName), std::string(entry.Message), DescribeException(entry.Error)};
            std::lock_guard lock(owner_.mutex_);
            owner_.entries_.push_back(std::move(copy));
        }

    private:
        RecordingLoggerProvider& owner_;
    };

    mutable std::mutex mutex_;
    std::vector<RecordedEntry> entries_;
};

} // namespace Platform::Log::Testing
