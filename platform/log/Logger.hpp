// Logger: the handle a class logs through, for one category. Cheap to copy; every member is
// thread-safe. A default-constructed Logger writes nothing.
#pragma once

#include "platform/log/ILogger.hpp"
#include "platform/log/MessageTemplate.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace Platform::Log {

namespace Detail {
class CategoryLogger;
}

class Logger {
public:
    Logger() = default;
    explicit Logger(std::shared_ptr<Detail::CategoryLogger> target) noexcept : target_(std::move(target)) {}

    std::string_view Category() const noexcept;
    bool IsEnabled(LogLevel level) const noexcept;

    // An already rendered message.
    void Write(LogLevel level, std::int32_t eventId, std::string_view eventName, std::string_view message,
               const std::exception_ptr& error = {}) const;

    // Plain templated calls (event id 0); the template is rendered only when some provider takes
    // the level.
    template <LogRenderable... Args>
    void Log(LogLevel level, std::string_view messageTemplate, const Args&... args) const {
        LogWithError(level, {}, messageTemplate, args...);
    }
    template <LogRenderable... Args>
    void Log(LogLevel level, const std::exception_ptr& error, std::string_view messageTemplate,
             const Args&... args) const {
        LogWithError(level, error, messageTemplate, args...);
    }

    template <LogRenderable... Args>
    void LogDebug(std::string_view messageTemplate, const Args&... args) const {
        Log(LogLevel::Debug, messageTemplate, args...);
    }
    template <LogRenderable... Args>
    void LogInformation(std::string_view messageTemplate, const Args&... args) const {
        Log(LogLevel::Information, messageTemplate, args...);
    }
    template <LogRenderable... Args>
    void LogWarning(std::string_view messageTemplate, const Args&... args) const {
        Log(LogLevel::Warning, messageTemplate, args...);
    }
    template <LogRenderable... Args>
    void LogError(std::string_view messageTemplate, const Args&... args) const {
        Log(LogLevel::Error, messageTemplate, args...);
    }

    // Used by LogDefinition.
    template <typename... Args>
    void LogEvent(LogLevel level, std::int32_t eventId, std::string_view eventName, std::string_view messageTemplate,
                  const std::exception_ptr& error, const Args&... args) const {
        if (!IsEnabled(level)) {
            return;
        }
        std::array<LogArgument, sizeof...(Args)> arguments{MakeLogArgument(args)...};
        auto message = RenderMessage(messageTemplate, arguments);
        Write(level, eventId, eventName, message, error);
    }

private:
    template <typename... Args>
    void LogWithError(LogLevel level, const std::exception_ptr& error, std::string_view messageTemplate,
                      const Args&... args) const {
        LogEvent(level, 0, {}, messageTemplate, error, args...);
    }

    std::shared_ptr<Detail::CategoryLogger> target_;
};

}  // namespace Platform::Log
