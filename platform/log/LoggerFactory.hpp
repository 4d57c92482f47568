// LoggerFactory: hands out one Logger per category and routes entries to its providers, which can
// be added or cleared at any time (existing loggers follow). Thread-safe: one mutex guards the
// providers and the category map; each category keeps its own snapshot of provider loggers.
#pragma once

#include "platform/log/ILogger.hpp"
#include "platform/log/Logger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Log {

class LoggerFactory {
public:
    // The host's default filter keeps Information and above.
    explicit LoggerFactory(LogLevel minimumLevel = LogLevel::Information);
    LoggerFactory(const LoggerFactory&) = delete;
    LoggerFactory& operator=(const LoggerFactory&) = delete;
    // Loggers handed out stay valid and go silent.
    ~LoggerFactory();

    void AddProvider(std::shared_ptr<ILoggerProvider> provider);
    void ClearProviders();
    void SetMinimumLevel(LogLevel level);
    LogLevel MinimumLevel() const;

    Logger CreateLogger(std::string_view category);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<std::atomic<int>> minimumLevel_;
    std::vector<std::shared_ptr<ILoggerProvider>> providers_;
    std::map<std::string, std::shared_ptr<Detail::CategoryLogger>, std::less<>> categories_;
};

}  // namespace Platform::Log
