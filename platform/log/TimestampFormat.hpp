// Timestamps in custom date-format patterns such as "yyyy-MM-dd HH:mm:ss.fff ": yyyy, yy, MM, dd,
// HH, hh, mm, ss, f to fffffff and tt; text in single quotes and a character after "\" are
// literal, as is every other character. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace Platform::Log {

// In local time unless `utc`.
std::string FormatTimestamp(std::string_view pattern, std::chrono::system_clock::time_point when, bool utc = false);

}  // namespace Platform::Log
