// Tests of the timestamp type: read forms, write form, local time and range limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/json/DateTimeOffset.hpp"

namespace Platform::Json {
namespace {

// Pins the process time zone for the test and restores it afterwards.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    FixedTimeZone(const FixedTimeZone&) = delete;
    FixedTimeZone& operator=(const FixedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

std::string Reformat(std::string_view text) {
    const auto value = DateTimeOffset::TryParse(text);
    return value ? value->ToString() : "refused";
}

TEST(DateTimeOffset, ReadsEveryAcceptedFormWithAnExplicitOffset) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00"},
        {"2025-03-01T09:30Z", "2025-03-01T09:30:00+00:00"},
        {"2025-03-01T09:30+02:00", "2025-03-01T09:30:00+02:00"},
        {"2025-03-01T09:30:00.5-05:00", "2025-03-01T09:30:00.5-05:00"},
        {"2025-03-01T09:30:00.1234567-05:00", "2025-03-01T09:30:00.1234567-05:00"},
        {"2025-03-01T09:30:00.1234567891234567Z", "2025-03-01T09:30:00.1234567+00:00"},
        {"2025-03-01T09:30:00.9999999999+01:00", "2025-03-01T09:30:00.9999999+01:00"},
        {"2025-03-01T09:30:00.120Z", "2025-03-01T09:30:00.12+00:00"},
        {"2025-03-01T09:30:00.0000000Z", "2025-03-01T09:30:00+00:00"},
        {"2025-03-01T09:30:00+05", "2025-03-01T09:30:00+05:00"},
        {"2025-03-01T09:30:00-00:00", "2025-03-01T09:30:00+00:00"},
        {"2025-03-01T23:59:59+14:00", "2025-03-01T23:59:59+14:00"},
        {"2025-03-01T00:00:00-14:00", "2025-03-01T00:00:00-14:00"},
        {"2024-02-29T12:00:00+05:45", "2024-02-29T12:00:00+05:45"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999+00:00"},
    };
    for (const auto& [text, written] : cases) EXPECT_EQ(Reformat(text), written) << text;
}

TEST(DateTimeOffset, RefusesEverythingElse) {
    const char* cases[] = {
        "",
        "2025-03-01 09:30:00",                     // blank instead of T
        "2025-03-01T09:30:00+2:00",                // one-digit offset hours
        "2025-03-01t09:30:00Z",                    // lower-case t
        "2025-03-01T09:30:00z",                    // lower-case z
        "2025-3-01",                               // one-digit month
        "25-03-01",                                // two-digit year
        "2025-03-01T9:30",                         // one-digit hours
        "2025-03-01T09",                           // hours alone
        "2025-03-01T09:30:0",                      // one-digit seconds
        "2025-03-01T09:30.5",                      // fraction without seconds
        "2025-03-01T09:30:00.",                    // point without digits
        "2025-03-01T09:30:00.12345678901234567Z",  // 17 fraction digits
        "2025-03-01Z",                             // offset after a date alone
        "2025-03-01T09:30:00+14:01",               // offset beyond 14:00
        "2025-03-01T09:30:00+15:00",
        "2025-03-01T09:30:00+01:60",
        "2025-03-01T09:30:00+0100",  // offset without its colon
        "2025-03-01T09:30:00+01:",
        "2025-03-01T09:30:00Z ",  // trailing blank
        " 2025-03-01",            // leading blank
        "2025-13-01",
        "2025-00-10",
        "2025-02-29",
        "2024-02-30",
        "2025-04-31",
        "2025-03-00",
        "2025-03-01T24:00:00Z",
        "2025-03-01T23:60:00Z",
        "2025-03-01T23:59:60Z",
        "0000-01-01T00:00:00Z",
        "0001-01-01T00:00:00+00:01",  // UTC instant before the year 1
        "9999-12-31T23:59:59-00:01",  // UTC instant after the year 9999
        "2025-03-01T09:30:0a",
        ("2025\xEF\xBC\x8D"
         "03-01"),  // a fullwidth hyphen
    };
    for (const char* text : cases) EXPECT_FALSE(DateTimeOffset::TryParse(text).has_value()) << text;
}

TEST(DateTimeOffset, TakesTheLocalOffsetAtThatInstantWhenNoneIsGiven) {
    FixedTimeZone zone("America/New_York");
    const std::pair<const char*, const char*> cases[] = {
        {"2025-01-15T09:30:00", "2025-01-15T09:30:00-05:00"},  // standard time
        {"2025-07-15T09:30:00", "2025-07-15T09:30:00-04:00"},  // daylight saving time
        {"2025-07-15", "2025-07-15T00:00:00-04:00"},           // a date alone is local midnight
        {"2025-03-09T03:30", "2025-03-09T03:30:00-04:00"},     // just after the spring change
        {"2025-03-09T01:59:59.5", "2025-03-09T01:59:59.5-05:00"},
        {"2025-03-09T02:30", "2025-03-09T02:30:00-05:00"},  // never on the clock: standard offset
        {"2025-11-02T01:30", "2025-11-02T01:30:00-05:00"},  // twice on the clock: standard offset
        {"2025-11-02T00:59", "2025-11-02T00:59:00-04:00"},
        {"2025-11-02T02:00", "2025-11-02T02:00:00-05:00"},
        {"2025-07-15T09:30:00Z", "2025-07-15T09:30:00+00:00"},  // an explicit offset wins
    };
    for (const auto& [text, written] : cases) EXPECT_EQ(Reformat(text), written) << text;
}

TEST(DateTimeOffset, TakesTheStandardOffsetForAmbiguousWallTimesEastOfUtcToo) {
    FixedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(Reformat("2025-10-26T02:30"), "2025-10-26T02:30:00+01:00");  // twice on the clock
    EXPECT_EQ(Reformat("2025-03-30T02:30"), "2025-03-30T02:30:00+01:00");  // never on the clock
    EXPECT_EQ(Reformat("2025-03-30T03:30"), "2025-03-30T03:30:00+02:00");
}

TEST(DateTimeOffset, RefusesALocalTimeWhoseInstantLeavesTheRange) {
    FixedTimeZone zone("Asia/Tokyo");
    EXPECT_FALSE(DateTimeOffset::TryParse("0001-01-01T00:00:00").has_value());
    EXPECT_TRUE(DateTimeOffset::TryParse("9999-12-31T23:59:59").has_value());
}

TEST(DateTimeOffset, WritesTheFractionWithoutTrailingZerosAndNeverZ) {
    constexpr std::int64_t ms = 10'000;
    const DateTimeOffset base = *DateTimeOffset::TryParse("2025-03-01T09:30:00Z");
    const std::pair<DateTimeOffset, const char*> cases[] = {
        {DateTimeOffset(), "0001-01-01T00:00:00+00:00"},
        {base, "2025-03-01T09:30:00+00:00"},
        {base.AddTicks(120 * ms), "2025-03-01T09:30:00.12+00:00"},
        {base.AddTicks(1), "2025-03-01T09:30:00.0000001+00:00"},
        {DateTimeOffset(base.LocalTicks() + 5'000'000, 60), "2025-03-01T09:30:00.5+01:00"},
        {DateTimeOffset(base.LocalTicks(), -(9 * 60 + 30)), "2025-03-01T09:30:00-09:30"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.ToString(), text);
}

TEST(DateTimeOffset, ComparesInstantsWhateverTheOffset) {
    const auto utc = DateTimeOffset::TryParse("2025-03-01T09:30:00Z");
    const auto paris = DateTimeOffset::TryParse("2025-03-01T10:30:00+01:00");
    const auto later = DateTimeOffset::TryParse("2025-03-01T09:30:00.0000001Z");
    EXPECT_EQ(*utc, *paris);
    EXPECT_LT(*utc, *later);
    EXPECT_NE(utc->ToString(), paris->ToString());  // the offset itself is kept
}

TEST(DateTimeOffset, ConvertsUnixMilliseconds) {
    EXPECT_EQ(DateTimeOffset::FromUnixMilliseconds(0).ToString(), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(DateTimeOffset::FromUnixMilliseconds(1'740'821'400'123, 60).ToString(), "2025-03-01T10:30:00.123+01:00");
    EXPECT_EQ(DateTimeOffset::TryParse("2025-03-01T09:30:00.123Z")->ToUnixMilliseconds(), 1'740'821'400'123);
    EXPECT_EQ(DateTimeOffset::TryParse("1969-12-31T23:59:59.9995Z")->ToUnixMilliseconds(), -1);
    EXPECT_EQ(DateTimeOffset::FromUnixMilliseconds(-1).ToString(), "1969-12-31T23:59:59.999+00:00");
}

TEST(DateTimeOffset, NowCarriesTheLocalOffset) {
    FixedTimeZone zone("Asia/Kolkata");
    const DateTimeOffset now = DateTimeOffset::Now();
    EXPECT_EQ(now.OffsetMinutes(), 330);
    EXPECT_EQ(DateTimeOffset::UtcNow().OffsetMinutes(), 0);
}

}  // namespace
}  // namespace Platform::Json
