// Date-pattern rendering on top of localtime_r / gmtime_r.
#include "platform/log/TimestampFormat.hpp"

#include <ctime>
#include <fmt/format.h>

namespace Platform::Log {

std::string FormatTimestamp(std::string_view pattern, std::chrono::system_clock::time_point when, bool utc) {
    using namespace std::chrono;
    auto seconds = time_point_cast<std::chrono::seconds>(when);
    if (seconds > when) {
        seconds -= std::chrono::seconds(1);
    }
    auto fraction = duration_cast<nanoseconds>(when - seconds).count();
    std::time_t raw = system_clock::to_time_t(seconds);
    std::tm parts{};
    if (utc) {
        gmtime_r(&raw, &parts);
    } else {
        localtime_r(&raw, &parts);
    }
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) {
            ++run;
        }
        // "d" is the number as it is, "dd" (or longer) two digits at least.
        const auto field = [&out, run](int value) { out += fmt::format("{:0{}}", value, run >= 2 ? 2 : 1); };
        switch (c) {
            case 'y':
                out += run <= 2 ? fmt::format("{:02}", (parts.tm_year + 1900) % 100)
                                : fmt::format("{:0{}}", parts.tm_year + 1900, run);
                break;
            case 'M':
                field(parts.tm_mon + 1);
                break;
            case 'd':
                field(parts.tm_mday);
                break;
            case 'H':
                field(parts.tm_hour);
                break;
            case 'h':
                field(parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12);
                break;
            case 'm':
                field(parts.tm_min);
                break;
            case 's':
                field(parts.tm_sec);
                break;
            case 'f': {
                auto digits = std::min<std::size_t>(run, 7);
                auto scaled = fraction / 100;  // 100 ns units: seven digits
                for (std::size_t k = digits; k < 7; ++k) {
                    scaled /= 10;
                }
                out += fmt::format("{:0{}}", scaled, digits);
                break;
            }
            case 't':
                out += parts.tm_hour < 12 ? (run >= 2 ? "AM" : "A") : (run >= 2 ? "PM" : "P");
                break;
            case '\'': {
                auto close = pattern.find('\'', i + 1);
                auto literal = pattern.substr(i + 1, close == std::string_view::npos ? close : close - i - 1);
                out += literal;
                i = close == std::string_view::npos ? pattern.size() : close + 1;
                continue;
            }
            case '\\':
                if (i + 1 < pattern.size()) {
                    out += pattern[i + 1];
                }
                i += 2;
                continue;
            default:
                out.append(run, c);
        }
        i += run;
    }
    return out;
}

}  // namespace Platform::Log
