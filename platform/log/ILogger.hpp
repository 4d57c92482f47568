// The provider side of logging: ILogger receives finished entries, ILoggerProvider makes one
// ILogger per category. Implementations must accept calls from any thread at once.
#pragma once

#include "platform/log/LogLevel.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

namespace Platform::Log {

// One entry as providers see it; the views are valid only during the call.
struct LogEntry {
    std::string_view Category;
    LogLevel Level = LogLevel::Information;
    // 0 for plain templated calls.
    std::int32_t EventId = 0;
    std::string_view EventName;
    // The rendered message, without the error.
    std::string_view Message;
    // The attached error, if any; DescribeException gives its full text.
    std::exception_ptr Error;
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual bool IsEnabled(LogLevel level) const = 0;
    virtual void Log(const LogEntry& entry) = 0;
};

class ILoggerProvider {
public:
    virtual ~ILoggerProvider() = default;
    virtual std::shared_ptr<ILogger> CreateLogger(std::string_view category) = 0;
};

}  // namespace Platform::Log
