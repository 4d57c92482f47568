// Timestamp with an offset from UTC, to a tenth of a microsecond (a "tick").
// A plain value type; equal when both denote the same instant, whatever their offsets.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Json {

class DateTimeOffset {
public:
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    // Ticks from 0001-01-01T00:00:00 to 1970-01-01T00:00:00.
    static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;

    // 0001-01-01T00:00:00+00:00, the value of a member that did not occur.
    constexpr DateTimeOffset() = default;
    // Wall-clock ticks since 0001-01-01 in the given offset; the offset must lie within ±14:00.
    constexpr DateTimeOffset(std::int64_t localTicks, std::int16_t offsetMinutes)
        : localTicks_(localTicks), offsetMinutes_(offsetMinutes) {}

    static DateTimeOffset FromUnixMilliseconds(std::int64_t ms, std::int16_t offsetMinutes = 0);
    static DateTimeOffset UtcNow();
    // Now in the machine's local time zone.
    static DateTimeOffset Now();

    // The read forms: yyyy-MM-dd, then optionally THH:mm, :ss, .f{1,16} (seven digits kept), then Z,
    // ±HH, ±HH:mm (at most 14:00) or nothing (local time at that instant). Empty on any other text.
    static std::optional<DateTimeOffset> TryParse(std::string_view text);

    // yyyy-MM-ddTHH:mm:ss[.fffffff]±HH:mm with trailing fraction zeros (and a bare point) dropped.
    std::string ToString() const;

    constexpr std::int64_t LocalTicks() const noexcept { return localTicks_; }
    constexpr std::int16_t OffsetMinutes() const noexcept { return offsetMinutes_; }
    constexpr std::int64_t UtcTicks() const noexcept {
        return localTicks_ - std::int64_t{offsetMinutes_} * 60 * TicksPerSecond;
    }
    std::int64_t ToUnixMilliseconds() const noexcept;
    DateTimeOffset AddTicks(std::int64_t ticks) const noexcept { return {localTicks_ + ticks, offsetMinutes_}; }

    friend constexpr bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
        return a.UtcTicks() == b.UtcTicks();
    }
    friend constexpr std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
        return a.UtcTicks() <=> b.UtcTicks();
    }

private:
    std::int64_t localTicks_ = 0;
    std::int16_t offsetMinutes_ = 0;
};

}  // namespace Platform::Json
