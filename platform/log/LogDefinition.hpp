// LogDefinition<Args...>: a named log message with its level, compile-time event id, template and
// typed arguments. Immutable; safe to share between threads.
#pragma once

#include "platform/log/EventId.hpp"
#include "platform/log/Logger.hpp"

#include <exception>
#include <string_view>

namespace Platform::Log {

//     constexpr LogDefinition<std::string_view, int> LogX{"LogX", LogLevel::Warning, "{Reason} on {Port}"};
//     LogX(logger_, reason, port);        LogX(logger_, std::current_exception(), reason, port);
// A template whose placeholder count differs from the argument types does not compile.
template <LogRenderable... Args>
class LogDefinition {
public:
    consteval LogDefinition(std::string_view name, LogLevel level, std::string_view messageTemplate)
        : Name(name), Level(level), Template(messageTemplate), EventId(EventIdOf(name)) {
        if (CountPlaceholders(messageTemplate) != static_cast<int>(sizeof...(Args))) {
            throw "the template's placeholders do not match the definition's argument types";
        }
    }

    void operator()(const Logger& logger, const Args&... args) const {
        logger.LogEvent(Level, EventId, Name, Template, {}, args...);
    }
    void operator()(const Logger& logger, const std::exception_ptr& error, const Args&... args) const {
        logger.LogEvent(Level, EventId, Name, Template, error, args...);
    }

    std::string_view Name;
    LogLevel Level;
    std::string_view Template;
    std::int32_t EventId;
};

}  // namespace Platform::Log
