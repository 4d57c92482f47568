// Timestamp arithmetic on the proleptic Gregorian calendar, text forms, and the local zone's
// offset through localtime_r. Stateless; safe from any thread.
#include "platform/json/DateTimeOffset.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace Platform::Json {
namespace {

constexpr std::int64_t TicksPerMinute = 60 * DateTimeOffset::TicksPerSecond;
constexpr std::int64_t TicksPerDay = 24 * 60 * TicksPerMinute;
// 9999-12-31T23:59:59.9999999
constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;
constexpr int MaxOffsetMinutes = 14 * 60;

// Days from 0001-01-01 (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(int y, int m, int d) noexcept {
    y -= m <= 2;
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 306;  // day 0 of this count is 0001-01-01
}
static_assert(DaysFromCivil(1, 1, 1) == 0);
static_assert(DaysFromCivil(1970, 1, 1) * TicksPerDay == DateTimeOffset::UnixEpochTicks);

struct Civil {
    int year, month, day;
};

constexpr Civil CivilFromDays(std::int64_t days) noexcept {
    days += 306;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
    return {y, m, d};
}
static_assert(CivilFromDays(0).year == 1 && CivilFromDays(0).month == 1 && CivilFromDays(0).day == 1);

constexpr int DaysInMonth(int y, int m) noexcept {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Floor division, for instants before 1970.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The local zone's offset, in minutes, at the UTC instant given as ticks.
int LocalOffsetAtUtc(std::int64_t utcTicks) noexcept {
    const std::time_t seconds =
        static_cast<std::time_t>(FloorDiv(utcTicks - DateTimeOffset::UnixEpochTicks, DateTimeOffset::TicksPerSecond));
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return 0;
    const long minutes = tm.tm_gmtoff / 60;
    return minutes > MaxOffsetMinutes || minutes < -MaxOffsetMinutes ? 0 : static_cast<int>(minutes);
}

// The local zone's offset for a wall-clock time: the offset o with off(local - o) == o. A wall
// time that occurs twice (clocks set back) or never (clocks set forward) takes the smaller of the
// two offsets around the change, which is standard time in ordinary daylight-saving zones.
int LocalOffsetForWallClock(std::int64_t localTicks) noexcept {
    const int before = LocalOffsetAtUtc(localTicks - TicksPerDay);
    const int after = LocalOffsetAtUtc(localTicks + TicksPerDay);
    if (before == after) return LocalOffsetAtUtc(localTicks - before * TicksPerMinute);
    const bool beforeFits = LocalOffsetAtUtc(localTicks - before * TicksPerMinute) == before;
    const bool afterFits = LocalOffsetAtUtc(localTicks - after * TicksPerMinute) == after;
    if (beforeFits != afterFits) return beforeFits ? before : after;
    return std::min(before, after);
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool AtEnd() const noexcept { return pos_ == text_.size(); }
    bool Take(char c) noexcept {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char Peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void Advance() noexcept { ++pos_; }
    // Exactly n digits.
    bool Digits(int n, int& value) noexcept {
        value = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
            value = value * 10 + (text_[pos_++] - '0');
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

void AppendDigits(std::string& out, std::int64_t value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

DateTimeOffset DateTimeOffset::FromUnixMilliseconds(std::int64_t ms, std::int16_t offsetMinutes) {
    return {UnixEpochTicks + ms * 10'000 + std::int64_t{offsetMinutes} * TicksPerMinute, offsetMinutes};
}

DateTimeOffset DateTimeOffset::UtcNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return {UnixEpochTicks + ticks, 0};
}

DateTimeOffset DateTimeOffset::Now() {
    const DateTimeOffset utc = UtcNow();
    const int offset = LocalOffsetAtUtc(utc.localTicks_);
    return {utc.localTicks_ + offset * TicksPerMinute, static_cast<std::int16_t>(offset)};
}

std::int64_t DateTimeOffset::ToUnixMilliseconds() const noexcept {
    return FloorDiv(UtcTicks(), 10'000) - UnixEpochTicks / 10'000;
}

std::optional<DateTimeOffset> DateTimeOffset::TryParse(std::string_view text) {
    Cursor c(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;  // ticks
    if (!c.Digits(4, year) || !c.Take('-') || !c.Digits(2, month) || !c.Take('-') || !c.Digits(2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    std::optional<int> offset;
    if (!c.AtEnd()) {
        if (!c.Take('T') || !c.Digits(2, hour) || !c.Take(':') || !c.Digits(2, minute)) return std::nullopt;
        if (c.Take(':')) {
            if (!c.Digits(2, second)) return std::nullopt;
            if (c.Take('.')) {
                int digits = 0;
                while (c.Peek() >= '0' && c.Peek() <= '9') {
                    if (digits < 7) fraction = fraction * 10 + (c.Peek() - '0');
                    ++digits;
                    c.Advance();
                }
                if (digits < 1 || digits > 16) return std::nullopt;
                for (int i = digits; i < 7; ++i) fraction *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (c.Take('Z')) {
            offset = 0;
        } else if (c.Peek() == '+' || c.Peek() == '-') {
            const int sign = c.Peek() == '-' ? -1 : 1;
            c.Advance();
            int offsetHours = 0, offsetMinutes = 0;
            if (!c.Digits(2, offsetHours)) return std::nullopt;
            if (c.Take(':') && !c.Digits(2, offsetMinutes)) return std::nullopt;
            if (offsetMinutes > 59) return std::nullopt;
            const int total = offsetHours * 60 + offsetMinutes;
            if (total > MaxOffsetMinutes) return std::nullopt;
            offset = sign * total;
        }
        if (!c.AtEnd()) return std::nullopt;
    }
    const std::int64_t localTicks = DaysFromCivil(year, month, day) * TicksPerDay +
                                    ((hour * 60 + minute) * 60 + second) * TicksPerSecond + fraction;
    if (!offset) offset = LocalOffsetForWallClock(localTicks);
    const DateTimeOffset value(localTicks, static_cast<std::int16_t>(*offset));
    if (value.UtcTicks() < 0 || value.UtcTicks() > MaxTicks) return std::nullopt;
    return value;
}

std::string DateTimeOffset::ToString() const {
    const std::int64_t days = FloorDiv(localTicks_, TicksPerDay);
    const std::int64_t inDay = localTicks_ - days * TicksPerDay;
    const Civil date = CivilFromDays(days);
    std::string out;
    out.reserve(33);
    AppendDigits(out, date.year, 4);
    out += '-';
    AppendDigits(out, date.month, 2);
    out += '-';
    AppendDigits(out, date.day, 2);
    out += 'T';
    const std::int64_t seconds = inDay / TicksPerSecond;
    AppendDigits(out, seconds / 3600, 2);
    out += ':';
    AppendDigits(out, seconds / 60 % 60, 2);
    out += ':';
    AppendDigits(out, seconds % 60, 2);
    std::int64_t fraction = inDay % TicksPerSecond;
    if (fraction != 0) {
        int width = 7;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        out += '.';
        AppendDigits(out, fraction, width);
    }
    const int offset = offsetMinutes_;
    out += offset < 0 ? '-' : '+';
    const int magnitude = offset < 0 ? -offset : offset;
    AppendDigits(out, magnitude / 60, 2);
    out += ':';
    AppendDigits(out, magnitude % 60, 2);
    return out;
}

}  // namespace Platform::Json
