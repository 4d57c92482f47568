// Log levels, their order and their short tags. Constants only; safe everywhere.
#pragma once

#include <string_view>

namespace Platform::Log {

enum class LogLevel : int {
    Trace = 0,
    Debug = 1,
    Information = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    None = 6,
};

// The four-letter tag of the console format; empty for None and for values outside the enum.
constexpr std::string_view LevelTag(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Trace:
            return "trce";
        case LogLevel::Debug:
            return "dbug";
        case LogLevel::Information:
            return "info";
        case LogLevel::Warning:
            return "warn";
        case LogLevel::Error:
            return "fail";
        case LogLevel::Critical:
            return "crit";
        case LogLevel::None:
            break;
    }
    return {};
}

}  // namespace Platform::Log
