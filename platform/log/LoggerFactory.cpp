// Routing of entries from a category's Logger to its provider loggers.
#include "platform/log/LoggerFactory.hpp"

#include <atomic>

namespace Platform::Log {

namespace Detail {

class CategoryLogger {
public:
    CategoryLogger(std::string category, std::shared_ptr<std::atomic<int>> minimumLevel)
        : category_(std::move(category)), minimumLevel_(std::move(minimumLevel)) {}

    const std::string& Category() const noexcept { return category_; }

    void SetSinks(std::vector<std::shared_ptr<ILogger>> sinks) {
        auto snapshot = std::make_shared<const std::vector<std::shared_ptr<ILogger>>>(std::move(sinks));
        std::lock_guard lock(mutex_);
        sinks_ = std::move(snapshot);
    }

    std::shared_ptr<const std::vector<std::shared_ptr<ILogger>>> Sinks() const {
        std::lock_guard lock(mutex_);
        return sinks_;
    }

    bool PassesFilter(LogLevel level) const noexcept {
        return level != LogLevel::None && static_cast<int>(level) >= minimumLevel_->load(std::memory_order_relaxed);
    }

private:
    const std::string category_;
    std::shared_ptr<std::atomic<int>> minimumLevel_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<ILogger>>> sinks_;
};

}  // namespace Detail

std::string_view Logger::Category() const noexcept {
    return target_ ? std::string_view(target_->Category()) : std::string_view();
}

bool Logger::IsEnabled(LogLevel level) const noexcept {
    if (!target_ || !target_->PassesFilter(level)) {
        return false;
    }
    auto sinks = target_->Sinks();
    for (const auto& sink : *sinks) {
        if (sink->IsEnabled(level)) {
            return true;
        }
    }
    return false;
}

void Logger::Write(LogLevel level, std::int32_t eventId, std::string_view eventName, std::string_view message,
                   const std::exception_ptr& error) const {
    if (!target_ || !target_->PassesFilter(level)) {
        return;
    }
    LogEntry entry{target_->Category(), level, eventId, eventName, message, error};
    auto sinks = target_->Sinks();
    for (const auto& sink : *sinks) {
        if (!sink->IsEnabled(level)) {
            continue;
        }
        try {
            sink->Log(entry);
        } catch (...) {
            // A failing output must not turn logging into a failure of the caller's work.
        }
    }
}

LoggerFactory::LoggerFactory(LogLevel minimumLevel)
    : minimumLevel_(std::make_shared<std::atomic<int>>(static_cast<int>(minimumLevel))) {}

LoggerFactory::~LoggerFactory() { ClearProviders(); }

void LoggerFactory::AddProvider(std::shared_ptr<ILoggerProvider> provider) {
    std::lock_guard lock(mutex_);
    providers_.push_back(provider);
    for (auto& [category, logger] : categories_) {
        auto sinks = *logger->Sinks();
        sinks.push_back(provider->CreateLogger(category));
        logger->SetSinks(std::move(sinks));
    }
}

void LoggerFactory::ClearProviders() {
    std::lock_guard lock(mutex_);
    providers_.clear();
    for (auto& [category, logger] : categories_) {
        logger->SetSinks({});
    }
}

void LoggerFactory::SetMinimumLevel(LogLevel level) {
    minimumLevel_->store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel LoggerFactory::MinimumLevel() const { return static_cast<LogLevel>(minimumLevel_->load()); }

Logger LoggerFactory::CreateLogger(std::string_view category) {
    std::lock_guard lock(mutex_);
    auto found = categories_.find(category);
    if (found != categories_.end()) {
        return Logger(found->second);
    }
    auto logger = std::make_shared<Detail::CategoryLogger>(std::string(category), minimumLevel_);
    std::vector<std::shared_ptr<ILogger>> sinks;
    for (auto& provider : providers_) {
        sinks.push_back(provider->CreateLogger(category));
    }
    logger->SetSinks(std::move(sinks));
    categories_.emplace(std::string(category), logger);
    return Logger(logger);
}

}  // namespace Platform::Log
