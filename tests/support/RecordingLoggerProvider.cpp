// See RecordingLoggerProvider.hpp.
#include "support/RecordingLoggerProvider.hpp"

#include "platform/log/ExceptionText.hpp"

namespace Velmorant::Tests::Support {

namespace {

void Append(RecordingLoggerProvider::Records& records, RecordedEntry entry) {
    {
        std::lock_guard lock(records.Mutex);
        records.Entries.push_back(std::move(entry));
    }
    records.Changed.notify_all();
}

class CategoryRecorder final : public Platform::Log::ILogger {
public:
    CategoryRecorder(std::shared_ptr<RecordingLoggerProvider::Records> records, std::string category)
        : records_(std::move(records)), category_(std::move(category)) {}
    bool IsEnabled(Platform::Log::LogLevel level) const override { return level != Platform::Log::LogLevel::None; }
    void Log(const Platform::Log::LogEntry& entry) override {
        Append(*records_,
               {category_, entry.Level, entry.EventId, std::string(entry.EventName), std::string(entry.Message),
                Platform::Log::DescribeException(entry.Error), entry.Error != nullptr});
    }

private:
    std::shared_ptr<RecordingLoggerProvider::Records> records_;
    std::string category_;
};

}  // namespace

std::shared_ptr<Platform::Log::ILogger> RecordingLoggerProvider::CreateLogger(std::string_view category) {
    return std::make_shared<CategoryRecorder>(records_, std::string(category));
}

void RecordingLoggerProvider::Add(RecordedEntry entry) { Append(*records_, std::move(entry)); }

std::vector<RecordedEntry> RecordingLoggerProvider::Entries() const {
    std::lock_guard lock(records_->Mutex);
    return records_->Entries;
}

std::vector<RecordedEntry> RecordingLoggerProvider::Named(std::string_view eventName) const {
    std::lock_guard lock(records_->Mutex);
    std::vector<RecordedEntry> out;
    for (const auto& e : records_->Entries) {
        if (e.EventName == eventName) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> RecordingLoggerProvider::Messages() const {
    std::lock_guard lock(records_->Mutex);
    std::vector<std::string> out;
    for (const auto& e : records_->Entries) {
        out.push_back(e.Message);
    }
    return out;
}

void RecordingLoggerProvider::Clear() {
    std::lock_guard lock(records_->Mutex);
    records_->Entries.clear();
}

bool RecordingLoggerProvider::WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(records_->Mutex);
    return records_->Changed.wait_for(lock, timeout, [&] {
        for (const auto& e : records_->Entries) {
            if (e.Message == message) {
                return true;
            }
        }
        return false;
    });
}

bool RecordingLoggerProvider::WaitForEvent(const std::string& eventName, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(records_->Mutex);
    return records_->Changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : records_->Entries) {
            if (e.EventName == eventName) {
                ++seen;
            }
        }
        return seen >= count;
    });
}

}  // namespace Velmorant::Tests::Support
